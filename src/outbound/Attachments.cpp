#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "codec/TMimeCoder.h"
#include "config/Config.h"
#include "log/Logger.h"
#include "outbound/Compose.h"
#include "platform/Clock.h"
#include "platform/FileApi.h"
#include "platform/Platform.h"
#include "util/TextFunctions.h"

namespace {

constexpr int kBase64Block = 54;  // one 72-character line
constexpr int kUuencodeBlock = 45;
// Blocks read from disk at once; the encoder still sees one line's worth at a time.
constexpr int kBlocksPerRead = 1024;

std::vector<std::string> AttachedNames(const std::string& subject) {
  std::vector<std::string> names;
  size_t start = 0;
  while ((start = subject.find_first_not_of(' ', start)) != std::string::npos) {
    size_t end = subject.find(' ', start);
    if (end == std::string::npos) end = subject.size();
    names.push_back(subject.substr(start, end - start));
    start = end;
  }
  return names;
}

std::string WithoutDirectory(const std::string& name) {
  size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// An attached file that passed the checks: the name as the subject lists it
// (its base name goes into the message) and the resolved file that is read.
struct Attachment {
  std::string Listed;
  std::string Path;
};

void LeaveOut(const std::string& listed, const std::string& reason) {
  WriteLog("WARNING: Attachment " + listed + " not sent: " + reason);
}

// Every work file, the lock and the configuration are named KESTRO.*: none of
// them is anybody's attachment, wherever a copy of one lies.
bool HasOwnName(const std::string& path) {
  const std::string base = WithoutDirectory(path);
  return base.size() >= 7 && UpperCase(base.substr(0, 7)) == "KESTRO.";
}

// The directory of a canonical path, as RealPath writes directories: "/" and
// "/dir" on Linux, "C:\\" and "C:\\dir" on Windows.
std::string ParentOf(const std::string& canonical) {
  size_t slash = canonical.find_last_of(platform::kPathSeparator);
  if (slash == std::string::npos) return canonical;
  const bool driveRoot = platform::kPathSeparator == '\\' && slash == 2 && canonical[1] == ':';
  if (slash == 0 || driveRoot) return canonical.substr(0, slash + 1);
  return canonical.substr(0, slash);
}

// Which file a listed name may attach. A path in a subject names a file on the
// system where the netmail was written, so it is taken as it stands only for
// netmail written here (Local). Netmail from the network can carry the files
// the node's software received with it, and those lie in the inbound
// directory: only there, and only by their base name, is such a name looked
// up. Neither kind may reach the gateway's own files. Every check is made on
// the resolved path, so that neither a symbolic link nor ".." leads elsewhere.
class AttachmentRules {
 public:
  explicit AttachmentRules(bool local) : local_(local) {
    for (const std::string& name : OwnFileNames()) {
      std::string canonical;
      int32_t error = 0;
      // A file that does not exist cannot be attached either.
      if (platform::Files().RealPath(name, canonical, error)) ownFiles_.push_back(canonical);
    }
    if (!local_ && !InboundPath.empty()) {
      platform::Files().RealPath(InboundPath, inbound_, inboundError_);
    }
  }

  // True with the file to read in `path`; false with the reason in `reason`.
  bool Check(const std::string& listed, std::string& path, std::string& reason) const {
    std::string candidate = listed;
    if (!local_ && !FindInInbound(listed, candidate, reason)) return false;
    int32_t error = 0;
    std::string resolved;
    if (!platform::Files().RealPath(candidate, resolved, error)) {
      reason = error == ENOENT || error == ENOTDIR ? "no such file" : platform::ErrorText(error);
      return false;
    }
    if (HasOwnName(resolved) ||
        std::find(ownFiles_.begin(), ownFiles_.end(), resolved) != ownFiles_.end()) {
      reason = "it is a file of the gateway";
      return false;
    }
    if (!local_ && ParentOf(resolved) != inbound_) {
      reason = "netmail from the network may only attach files of the inbound directory";
      return false;
    }
    // Only regular files: /dev/zero or a FIFO would be read without end.
    if (!FileExists(resolved)) {
      reason = "not a regular file";
      return false;
    }
    path = resolved;
    return true;
  }

 private:
  // The file of the inbound directory with the listed base name: the same name,
  // or the one name that differs only in letter case (a DOS system may list
  // in upper case what the node's software stored in lower case).
  bool FindInInbound(const std::string& listed, std::string& candidate, std::string& reason) const {
    if (InboundPath.empty()) {
      reason = "no inbound directory is set";
      return false;
    }
    if (inbound_.empty()) {
      reason = "the inbound directory " + InboundPath +
               " cannot be used: " + platform::ErrorText(inboundError_);
      return false;
    }
    const std::string base = WithoutDirectory(listed);
    if (base.empty() || base == "." || base == "..") {
      reason = "no file of that name in the inbound directory";
      return false;
    }
    candidate = inbound_ + "/" + base;
    if (FileExists(candidate)) return true;
    std::string found;
    for (const std::string& name : platform::Files().List(inbound_, base)) {
      if (!SameText(name, base)) continue;
      if (!found.empty()) {
        reason = "several files of that name in the inbound directory";
        return false;
      }
      found = name;
    }
    if (found.empty()) {
      reason = "no file of that name in the inbound directory";
      return false;
    }
    candidate = inbound_ + "/" + found;
    return true;
  }

  bool local_;
  std::vector<std::string> ownFiles_;  // canonical
  std::string inbound_;                // canonical; empty when not set or not usable
  int32_t inboundError_ = 0;
};

// The file name as it stands in a quoted MIME parameter: one header line, and
// a double quote that cannot end the parameter early.
std::string QuotedParameter(const std::string& name) {
  std::string quoted;
  for (char ch : HeaderSafe(name)) {
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  return quoted;
}

// Writes the file's bytes as one encoded line per block, each line led by
// `lead(blockLength)`. A read error is recorded as the composition's failure.
template <typename Lead>
void EncodeFile(Composition& c, TDosStream& file, const std::string& name, const TMimeCoder& coder,
                int blockSize, Lead lead) {
  std::vector<unsigned char> buffer(static_cast<size_t>(blockSize) * kBlocksPerRead);
  int32_t filled = 0;
  for (;;) {
    const int32_t got =
        file.Read(buffer.data() + filled, static_cast<int32_t>(buffer.size()) - filled);
    if (file.Error != 0) {
      c.Fail("read", name, file.Error);
      return;
    }
    filled += got;
    const bool atEnd = got == 0;
    int32_t used = 0;
    while (filled - used >= blockSize || (atEnd && filled > used)) {
      const int length = filled - used < blockSize ? filled - used : blockSize;
      c.Out.WriteLine(lead(length) + coder.EncodeBlock(buffer.data() + used, length));
      used += length;
    }
    if (atEnd || c.Out.Error != 0) return;
    std::copy(buffer.begin() + used, buffer.begin() + filled, buffer.begin());
    filled -= used;
  }
}

// The file opened for reading; a file that cannot be is left out with a warning.
bool OpenAttachment(const Attachment& attachment, std::unique_ptr<TDosStream>& file) {
  // Checked again: the entry may have been replaced since the first look.
  if (!FileExists(attachment.Path)) {
    LeaveOut(attachment.Listed, "not a regular file");
    return false;
  }
  file = std::make_unique<TDosStream>(attachment.Path, ModeRead);
  if (file->Error != 0) {
    LeaveOut(attachment.Listed, "cannot be opened: " + platform::ErrorText(file->Error));
    return false;
  }
  return true;
}

void WriteMimeParts(Composition& c, const std::vector<Attachment>& attachments) {
  TMimeCoder coder;
  coder.Init(0);
  platform::Clock& clock = platform::Clk();
  clock.Randomize();
  const uint16_t high = static_cast<uint16_t>(clock.Random(65530));
  const uint16_t low = static_cast<uint16_t>(clock.Random(65530));
  c.Boundary = std::string(14, '-') + HexWord(high) + HexWord(low);

  c.Out.WriteLine("MIME-Version: 1.0");
  c.Out.WriteLine("Content-Type: multipart/mixed; boundary=\"" + c.Boundary + "\"");
  c.Out.WriteLine("");
  c.Out.WriteLine("This is a MIME-encoded message");
  c.Out.WriteLine("");
  for (const Attachment& attachment : attachments) {
    std::unique_ptr<TDosStream> file;
    if (!OpenAttachment(attachment, file)) continue;
    c.Out.WriteLine("--" + c.Boundary);
    if (c.TextSet) {
      // The name in UTF-8; one that is not plain ASCII in the RFC 2231 form.
      const std::string fn =
          TextToUtf8(*c.TextSet, HeaderSafe(WithoutDirectory(attachment.Listed)));
      c.Out.WriteLine("Content-Type: application/octet-stream;");
      c.Out.WriteLine(" " + FileNameParameter("name", fn));
      c.Out.WriteLine("Content-Transfer-Encoding: base64");
      c.Out.WriteLine("Content-Disposition: attachment;");
      c.Out.WriteLine(" " + FileNameParameter("filename", fn));
    } else {
      const std::string fn = QuotedParameter(WithoutDirectory(attachment.Listed));
      c.Out.WriteLine("Content-Type: application/octet-stream; name=\"" + fn + "\"");
      c.Out.WriteLine("Content-Transfer-Encoding: base64");
      c.Out.WriteLine("Content-Disposition: attachment; filename=\"" + fn + "\"");
    }
    c.Out.WriteLine("");
    EncodeFile(c, *file, attachment.Listed, coder, kBase64Block, [](int) { return std::string(); });
    if (c.Failed() || c.Out.Error != 0) return;
  }
}

void WriteUuencodedFiles(Composition& c, const std::vector<Attachment>& attachments) {
  TMimeCoder coder;
  coder.Init(1);
  c.Out.WriteLine("");
  for (const Attachment& attachment : attachments) {
    std::unique_ptr<TDosStream> file;
    if (!OpenAttachment(attachment, file)) continue;
    std::string fn = WithoutDirectory(attachment.Listed);
    // Inside UTF-8 text the name is UTF-8 too.
    if (c.TextSet) fn = TextToUtf8(*c.TextSet, fn);
    c.Out.WriteLine("==== Cut ==== UUEncoded file ==== " + fn + " ====");
    c.Out.WriteLine("");
    c.Out.WriteLine("begin 644 " + fn);
    EncodeFile(c, *file, attachment.Listed, coder, kUuencodeBlock,
               [&coder](int length) { return std::string(1, coder.Alphabet[length]); });
    if (c.Failed() || c.Out.Error != 0) return;
    c.Out.WriteLine("`");
    c.Out.WriteLine("end");
    c.Out.WriteLine("");
  }
  c.Out.WriteLine("=========== Original message text ===============");
}

}  // namespace

void WriteAttachments(Composition& c) {
  const AttachmentRules rules((c.Message.Header.Attribute & kAttrLocal) != 0);
  std::vector<Attachment> attachments;
  for (const std::string& name : AttachedNames(c.Message.Header.subject)) {
    std::string path, reason;
    if (rules.Check(name, path, reason)) {
      attachments.push_back({name, path});
    } else {
      LeaveOut(name, reason);
    }
  }
  if (attachments.empty()) return;
  if (c.Message.Sender->Encode == 0) {
    WriteMimeParts(c, attachments);
  } else {
    WriteUuencodedFiles(c, attachments);
  }
}
