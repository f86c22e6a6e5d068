#pragma once
// Saving the attachments of one incoming message in the user's Files
// directory: the names the files get, the writing, and the commit or rollback
// of all the message's files together. A message's attachments are saved all
// or not at all: a message whose netmail is stored has every part on the disk,
// and a message that stays where it came from (to be tried again) leaves no
// file behind.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/TMimeCoder.h"
#include "util/TDosStream.h"

namespace mime {
struct Entity;
}

/// What became of one attachment.
struct SavedAttachment {
  std::string Name;       // as the sender named it, made safe (UTF-8); partN.ext when unnamed
  int64_t Size = 0;       // decoded bytes
  std::string SavedAs;    // the file that holds it; empty when nothing is saved
  bool Together = false;  // SavedAs is the file of the message's remaining parts
};

/// The attachments of one message. Begin, Write and End hand over one part
/// after the other; Commit makes every file durable. A saver destroyed with
/// files not handed on by TakeFiles removes them: the message they came from
/// was not converted.
class AttachmentSaver {
 public:
  /// Files one message may create. The parts beyond the first kMaxFiles - 1 go
  /// together into one more file, a MIME message of those parts (a mail
  /// program opens it and shows each under its name), so a message of
  /// thousands of tiny parts costs a bounded number of files and syncs.
  static constexpr size_t kMaxFiles = 256;
  /// The name of that file (a number is added when the name is taken).
  static constexpr const char* kRemainingPartsName = "more-parts.eml";

  /// Parts are saved in `directory`; with it empty they are only named and
  /// counted.
  explicit AttachmentSaver(const std::string& directory);
  ~AttachmentSaver();
  AttachmentSaver(const AttachmentSaver&) = delete;
  AttachmentSaver& operator=(const AttachmentSaver&) = delete;

  /// Starts the next part; its file is created at once.
  void Begin(const mime::Entity& part);
  /// Decoded bytes of the part begun last.
  void Write(std::string_view bytes);
  /// The part begun last ends: what became of it.
  SavedAttachment End();

  /// Whether a part could not be saved. The first failure ends the saving:
  /// later parts are only counted.
  bool Failed() const { return error_ != 0; }
  /// Makes the files of the message durable together: the data of each is
  /// written out without a flush of its own, then one flush of the file
  /// system and one of the directory serve them all. On any failure, now or
  /// earlier, every file of the message is removed, the "ERROR: " line names
  /// the part and the cause and says that `messagePath` is kept, and the
  /// result is false. Each saved part is logged once the files are safe.
  bool Commit(const std::string& messagePath);
  /// The files made for the message, handed to the caller, who removes them
  /// should the message's netmail not be stored after all. The saver forgets them.
  std::vector<std::string> TakeFiles();

 private:
  struct OpenFile {
    std::unique_ptr<TDosStream> Stream;
    std::string Path;
  };
  struct Logged {
    std::string Name;
    std::string Path;
  };

  bool Saving() const { return !directory_.empty() && error_ == 0; }
  void CreateOwnFile();
  void BeginRemainingPart(const mime::Entity& part);
  /// A new file of `name`, or of the name with the lowest free number; null
  /// with `error` when none can be made.
  std::unique_ptr<TDosStream> CreateUnderFreeName(const std::string& name, std::string& path,
                                                  int32_t& error);
  void WriteOut(OpenFile& file, std::string& buffer);
  void EncodeRemaining(std::string_view bytes, bool final);
  void Fail(const std::string& action, const std::string& file, int32_t error);
  void RemoveAll();

  std::string directory_;  // with its trailing separator; empty when nothing is saved
  size_t parts_ = 0;
  SavedAttachment current_;
  std::string fallback_;  // the current part's name had it none: partN.ext
  bool inRemaining_ = false;
  std::vector<OpenFile> files_;  // every file made, open until Commit; the last may be the rest
  std::string buffer_;           // bytes of the current part not yet written
  // The file of the remaining parts, once the first of them came.
  size_t remaining_ = SIZE_MAX;  // its index in files_
  size_t remainingCount_ = 0;
  std::string remainingBytes_;  // undecoded bytes carried to the next base64 line
  TMimeCoder coder_;
  std::vector<Logged> logged_;

  // For each name of the message, the next number to try (0: the name itself).
  std::map<std::string, uint64_t> nextNumber_;

  int32_t error_ = 0;
  std::string failedAction_;
  std::string failedFile_;
};

/// A file name that no FidoNet program, and not this gateway, will act on:
/// names ending in .msg, .pkt, .tic, .req, a flow or packet file of the
/// outbound (.flo .clo .dlo .hlo .ilo, .out .cut .dut .hut .iut), a mail
/// bundle (.su0 to .saz: su mo tu we th fr sa and a digit or letter), the
/// gateway's own files (KESTRO.* and KESTRO1.* and so on) and mailbox.idx, in
/// any letter case, have the dot that gives them that meaning turned into "_"
/// (77.msg becomes 77_msg, KESTRO.INI becomes KESTRO_INI). Other names are
/// returned as they are.
std::string DefuseFidoFileName(const std::string& name);
