// Saving the attachments of one incoming message: names, writing, and the
// message's files committed or rolled back together.
#include "inbound/AttachmentSaver.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "inbound/Inbound.h"
#include "log/Logger.h"
#include "mime/HeaderWords.h"
#include "mime/MimeWalker.h"
#include "platform/FileApi.h"
#include "platform/Platform.h"
#include "util/TextFunctions.h"

namespace {

// Large writes: a big attachment costs few system calls.
constexpr size_t kFileBuffer = 256 * 1024;
// Numbers tried for one name: only a file system that says every name exists
// gets this far, and ends with one clear line instead of searching forever.
constexpr uint64_t kMaxNumber = 100000000;
// The file of the remaining parts: base64 lines of 76 characters.
constexpr size_t kLineBytes = 57;
constexpr const char* kBoundary = "=_more_parts_of_one_message";

std::string Folded(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string DefaultName(const mime::Entity& e, size_t number) {
  std::string ext = ".bin";
  if (e.Type == "text") ext = e.Subtype == "html" ? ".html" : ".txt";
  if (e.Type == "message") ext = ".eml";
  if (e.Is("image", "jpeg")) ext = ".jpg";
  if (e.Is("image", "png")) ext = ".png";
  if (e.Is("image", "gif")) ext = ".gif";
  if (e.Is("application", "pdf")) ext = ".pdf";
  return "part" + std::to_string(number) + ext;
}

bool IsTokenText(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
                    std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The Content-Type of a part in the file of remaining parts. Every part there
// is base64, which a multipart or message type may not be: those, like any
// type that is not plain tokens, become application/octet-stream.
std::string RemainingPartType(const mime::Entity& e) {
  if (e.Type == "multipart" || e.Type == "message" || !IsTokenText(e.Type) ||
      !IsTokenText(e.Subtype))
    return "application/octet-stream";
  return e.Type + "/" + e.Subtype;
}

// The filename parameter for a UTF-8 name: quoted when it is plain ASCII,
// else in the RFC 2231 form every mail program reads.
std::string FileNameParameter(const std::string& name) {
  bool plain = true;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') plain = false;
  }
  if (plain) return "filename=\"" + name + "\"";
  std::string text = "filename*=utf-8''";
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '.' || c == '-' ||
        c == '_') {
      text += c;
    } else {
      text += "%" + HexByte(u);
    }
  }
  return text;
}

bool IsBundleExtension(const std::string& ext) {
  if (ext.size() != 3) return false;
  static const char* const kDays[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
  const char last = ext[2];
  if (!IsDigit(last) && !(last >= 'a' && last <= 'z')) return false;
  for (const char* day : kDays)
    if (ext.compare(0, 2, day) == 0) return true;
  return false;
}

}  // namespace

std::string DefuseFidoFileName(const std::string& name) {
  static const char* const kActedOn[] = {"msg", "pkt", "tic", "req", "flo", "clo", "dlo",
                                         "hlo", "ilo", "out", "cut", "dut", "hut", "iut"};
  const std::string folded = Folded(name);
  std::string result = name;
  // The gateway's own files in the node directory, KESTRO.INI to KESTRO1.NM$.
  const size_t firstDot = folded.find('.');
  if (firstDot != std::string::npos && folded.compare(0, 6, "kestro") == 0) {
    bool digits = true;
    for (size_t i = 6; i < firstDot; ++i) digits = digits && IsDigit(folded[i]);
    if (digits) result[firstDot] = '_';
  }
  const size_t lastDot = result.rfind('.');
  if (lastDot == std::string::npos) return result;
  const std::string ext = folded.substr(lastDot + 1);
  bool actedOn = folded == "mailbox.idx" || IsBundleExtension(ext);
  for (const char* known : kActedOn) actedOn = actedOn || ext == known;
  if (actedOn) result[lastDot] = '_';
  return result;
}

AttachmentSaver::AttachmentSaver(const std::string& directory) {
  if (!directory.empty()) directory_ = platform::WithTrailingSeparator(directory);
  coder_.Init(0);
}

AttachmentSaver::~AttachmentSaver() {
  RemoveAll();
}

void AttachmentSaver::Begin(const mime::Entity& part) {
  ++parts_;
  current_ = SavedAttachment();
  std::string name = mime::ParseHeaderParameters(part.DispositionField).GetText("filename");
  if (name.empty()) name = mime::ParseHeaderParameters(part.TypeField).GetText("name");
  fallback_ = DefaultName(part, parts_);
  current_.Name = name.empty() ? fallback_ : mime::SafeFileName(name, fallback_);
  inRemaining_ = false;
  buffer_.clear();
  if (!Saving()) return;
  if (remaining_ == SIZE_MAX && files_.size() + 1 < kMaxFiles) {
    CreateOwnFile();
  } else {
    BeginRemainingPart(part);
  }
}

void AttachmentSaver::CreateOwnFile() {
  std::string path;
  int32_t error = 0;
  auto stream = CreateUnderFreeName(DefuseFidoFileName(current_.Name), path, error);
  // A name this file system refuses (too long for it, characters it does not
  // take) must not keep the message from ever being converted: the part is
  // saved under the name it would have had without one.
  const bool nameRefused = error == EINVAL || error == ENAMETOOLONG || error == EILSEQ;
  if (!stream && nameRefused && current_.Name != fallback_)
    stream = CreateUnderFreeName(fallback_, path, error);
  if (!stream) {
    Fail("Could not save attachment " + current_.Name + " as", path, error);
    return;
  }
  files_.push_back({std::move(stream), path});
  current_.SavedAs = path;
  logged_.push_back({current_.Name, path});
}

void AttachmentSaver::BeginRemainingPart(const mime::Entity& part) {
  if (remaining_ == SIZE_MAX) {
    std::string path;
    int32_t error = 0;
    auto stream = CreateUnderFreeName(kRemainingPartsName, path, error);
    if (!stream) {
      Fail("Could not save attachment " + current_.Name + " as", path, error);
      return;
    }
    files_.push_back({std::move(stream), path});
    remaining_ = files_.size() - 1;
    buffer_ =
        "MIME-Version: 1.0\r\nSubject: More parts of one message\r\n"
        "Content-Type: multipart/mixed; boundary=\"" +
        std::string(kBoundary) + "\"\r\n\r\nThe parts of one message beyond the first " +
        std::to_string(kMaxFiles - 1) + ", each under its own name.\r\n";
  }
  ++remainingCount_;
  inRemaining_ = true;
  remainingBytes_.clear();
  current_.SavedAs = files_[remaining_].Path;
  current_.Together = true;
  buffer_ += "\r\n--" + std::string(kBoundary) + "\r\nContent-Type: " + RemainingPartType(part) +
             "\r\nContent-Disposition: attachment; " + FileNameParameter(current_.Name) +
             "\r\nContent-Transfer-Encoding: base64\r\n\r\n";
}

std::unique_ptr<TDosStream> AttachmentSaver::CreateUnderFreeName(const std::string& name,
                                                                 std::string& path,
                                                                 int32_t& error) {
  const size_t dot = name.rfind('.');
  const bool hasExt = dot != std::string::npos && dot != 0;
  const std::string stem = hasExt ? name.substr(0, dot) : name;
  const std::string ext = hasExt ? name.substr(dot) : std::string();
  // An existing file is never overwritten: the name takes the lowest free
  // number. Each number taken costs one failed open and no memory, however
  // full the directory; the message's next part of the same name goes on from
  // there.
  uint64_t& next = nextNumber_[name];
  for (;;) {
    const uint64_t number = next++;
    path = directory_ + (number == 0 ? name : stem + "-" + std::to_string(number) + ext);
    auto stream = std::make_unique<TDosStream>(path, ModeCreateNew);
    error = stream->Error;
    if (error == 0) {
      // A big attachment is on its way to the disk while the rest is decoded.
      stream->StartWritebackEvery(kWritebackStep);
      return stream;
    }
    if (error != EEXIST || number >= kMaxNumber) return nullptr;
  }
}

void AttachmentSaver::Write(std::string_view bytes) {
  current_.Size += static_cast<int64_t>(bytes.size());
  if (!Saving() || current_.SavedAs.empty()) return;
  if (inRemaining_) {
    EncodeRemaining(bytes, false);
  } else {
    buffer_.append(bytes);
  }
  if (buffer_.size() >= kFileBuffer) WriteOut(files_.back(), buffer_);
}

void AttachmentSaver::EncodeRemaining(std::string_view bytes, bool final) {
  remainingBytes_.append(bytes);
  const auto* data = reinterpret_cast<const unsigned char*>(remainingBytes_.data());
  size_t at = 0;
  while (remainingBytes_.size() - at >= kLineBytes || (final && at < remainingBytes_.size())) {
    const size_t count = std::min(kLineBytes, remainingBytes_.size() - at);
    buffer_ += coder_.EncodeBlock(data + at, static_cast<int>(count));
    buffer_ += "\r\n";
    at += count;
  }
  remainingBytes_.erase(0, at);
}

void AttachmentSaver::WriteOut(OpenFile& file, std::string& buffer) {
  if (buffer.empty() || error_ != 0) return;
  file.Stream->Write(buffer.data(), static_cast<int32_t>(buffer.size()));
  buffer.clear();
  if (file.Stream->Error != 0)
    Fail("Could not save attachment " + current_.Name + " as", file.Path, file.Stream->Error);
}

SavedAttachment AttachmentSaver::End() {
  if (Saving() && !current_.SavedAs.empty()) {
    if (inRemaining_) {
      EncodeRemaining({}, true);
      WriteOut(files_[remaining_], buffer_);
    } else {
      WriteOut(files_.back(), buffer_);
      // Written out while the next parts are read; Commit waits for it.
      if (error_ == 0) files_.back().Stream->StartWriteback();
    }
  }
  inRemaining_ = false;
  return current_;
}

void AttachmentSaver::Fail(const std::string& action, const std::string& file, int32_t error) {
  if (error_ != 0) return;
  error_ = error;
  failedAction_ = action;
  failedFile_ = file;
  buffer_.clear();
}

bool AttachmentSaver::Commit(const std::string& messagePath) {
  if (Saving() && remaining_ != SIZE_MAX) {
    current_.Name = kRemainingPartsName;
    buffer_ += "\r\n--" + std::string(kBoundary) + "--\r\n";
    WriteOut(files_[remaining_], buffer_);
    if (error_ == 0) files_[remaining_].Stream->StartWriteback();
  }
  if (Saving() && !files_.empty()) {
    // Each file's data waits for no flush of its own; one flush of the file
    // system then makes all of them durable, and one of the directory their
    // names: a message of many parts costs no more flushes than one of a
    // single part. A single file is flushed by itself, which is the same one
    // flush without the rest of the file system's writes.
    int32_t error = 0;
    const std::string directory = directory_.substr(0, directory_.size() - 1);
    if (files_.size() == 1) {
      if (!files_[0].Stream->Sync())
        Fail("Could not save attachment file", files_[0].Path, files_[0].Stream->Error);
    } else {
      for (OpenFile& file : files_) {
        if (!file.Stream->WaitForWriteback()) {
          Fail("Could not save attachment file", file.Path, file.Stream->Error);
          break;
        }
      }
      if (error_ == 0 && !platform::Files().SyncFileSystem(directory_, error))
        Fail("Could not write the attachments in", directory, error);
    }
    if (error_ == 0 && !platform::Files().SyncDirectory(directory_, error))
      Fail("Could not write the directory", directory, error);
  }
  for (OpenFile& file : files_) file.Stream.reset();
  if (error_ != 0) {
    RemoveAll();
    return ConversionFailed(failedAction_, failedFile_, error_, messagePath);
  }
  for (const Logged& saved : logged_)
    WriteLog("Attachment " + saved.Name + " saved as " + saved.Path);
  if (remaining_ != SIZE_MAX)
    WriteLog(NumToStr(static_cast<int64_t>(remainingCount_)) +
             " more attachments saved together in " + files_[remaining_].Path);
  logged_.clear();
  return true;
}

std::vector<std::string> AttachmentSaver::TakeFiles() {
  std::vector<std::string> paths;
  for (OpenFile& file : files_) {
    file.Stream.reset();
    paths.push_back(file.Path);
  }
  files_.clear();
  remaining_ = SIZE_MAX;
  return paths;
}

void AttachmentSaver::RemoveAll() {
  for (OpenFile& file : files_) {
    file.Stream.reset();
    RemoveFile(file.Path);
  }
  files_.clear();
  remaining_ = SIZE_MAX;
}
