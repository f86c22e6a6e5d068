#include <algorithm>
#include <vector>

#include "codec/TMimeCoder.h"
#include "config/Config.h"
#include "outbound/Compose.h"
#include "platform/Clock.h"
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

void WriteMimeParts(Composition& c, const std::vector<std::string>& names) {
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
  for (const std::string& name : names) {
    // A directory opens on this system but is no file to send.
    if (!FileExists(name)) return;
    TDosStream file(name, ModeRead);
    if (file.Error != 0) return;
    const std::string fn = QuotedParameter(WithoutDirectory(name));
    c.Out.WriteLine("--" + c.Boundary);
    c.Out.WriteLine("Content-Type: application/octet-stream; name=\"" + fn + "\"");
    c.Out.WriteLine("Content-Transfer-Encoding: base64");
    c.Out.WriteLine("Content-Disposition: attachment; filename=\"" + fn + "\"");
    c.Out.WriteLine("");
    EncodeFile(c, file, name, coder, kBase64Block, [](int) { return std::string(); });
    if (c.Failed() || c.Out.Error != 0) return;
  }
}

void WriteUuencodedFiles(Composition& c, const std::vector<std::string>& names) {
  TMimeCoder coder;
  coder.Init(1);
  c.Out.WriteLine("");
  for (const std::string& name : names) {
    if (!FileExists(name)) continue;
    TDosStream file(name, ModeRead);
    if (file.Error != 0) continue;
    const std::string fn = WithoutDirectory(name);
    c.Out.WriteLine("==== Cut ==== UUEncoded file ==== " + fn + " ====");
    c.Out.WriteLine("");
    c.Out.WriteLine("begin 644 " + fn);
    EncodeFile(c, file, name, coder, kUuencodeBlock,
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
  const std::vector<std::string> names = AttachedNames(c.Message.Header.subject);
  bool any = false;
  for (const std::string& name : names) {
    if (FileExists(name)) {
      any = true;
      break;
    }
  }
  if (!any) return;
  if (c.Message.Sender->Encode == 0) {
    WriteMimeParts(c, names);
  } else {
    WriteUuencodedFiles(c, names);
  }
}
