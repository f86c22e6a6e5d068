// The MIME walker and the MIME reading of a whole message on arbitrary files:
// nesting, boundaries, header blocks, transfer encodings, charsets, HTML and
// attachments, through to the work file and the saved files.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "FuzzSupport.h"
#include "charset/Charset.h"
#include "config/Config.h"
#include "inbound/AttachmentSaver.h"
#include "inbound/Inbound.h"
#include "mime/MimeWalker.h"

namespace {

// Checks what every event must hold, whatever the input.
class Checker : public mime::MimeHandler {
 public:
  void OnEntityStart(const std::vector<mime::Entity>& stack) override {
    if (stack.size() > 2 * mime::MimeWalker::kMaxDepth + 2) __builtin_trap();
  }
  void OnData(const std::vector<mime::Entity>& stack, std::string_view) override {
    if (stack.back().Kind != mime::EntityKind::Leaf) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSetUp();
  // The walker alone, with the input cut into lines and pieces of a size
  // chosen by the first byte.
  {
    Checker checker;
    mime::MimeWalker walker(checker);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t piece = size > 0 ? 1 + data[0] % 97 : 1;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      size_t at = 0;
      do {
        std::string_view part = line.substr(at, piece);
        at += part.size();
        walker.Feed(part, at >= line.size());
      } while (at < line.size());
      start = end + 1;
    }
    walker.Finish(size > 0 && data[size - 1] == '\n');
  }
  // The whole reading, for a CP866 reader whose attachments are saved.
  static TUser user;
  static bool made = false;
  if (!made) {
    made = true;
    user.Name = "John Smith";
    user.EMail = "john@example.org";
    user.Charset = charset::FindFidoCharset(size > 1 && (data[1] & 1) ? "UTF-8" : "CP866");
    user.Files = "files";
  }
  std::error_code ignored;
  std::filesystem::remove_all("files", ignored);
  std::filesystem::create_directory("files", ignored);
  WriteInput("in.eml", data, size);
  TDosStream source("in.eml", ModeRead);
  TextWriter work("work.txt");
  InMessage state;
  InitInMessage(state, user, work);
  std::string chrs;
  int32_t spoolError = 0;
  // Saved files are removed again when the saver ends without a commit.
  AttachmentSaver attachments(user.Files);
  FeedMimeMessage(source, state, attachments, chrs, spoolError);
  if (state.Subject.size() > 71 || state.FromName.size() > 34 || state.DateText.size() > 40)
    __builtin_trap();
  work.Close();
  return 0;
}
