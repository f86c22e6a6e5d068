// Header values on arbitrary bytes: encoded words, parameters, file names and
// the sender's mailbox. Every result must be UTF-8; a decoded value stays one
// line; a file name is never empty, never leaves its directory and never
// holds a control character; a mailbox address is local@domain without one.
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "charset/Charset.h"
#include "mime/HeaderWords.h"
#include "mime/Mailbox.h"

namespace {

void CheckFileName(const std::string& name) {
  if (name.empty() || name.size() > mime::kMaxFileNameBytes) __builtin_trap();
  if (!charset::IsValidUtf8(name)) __builtin_trap();
  if (name.front() == '.' || name.front() == ' ' || name.back() == '.' || name.back() == ' ')
    __builtin_trap();
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  std::string unfolded = mime::Unfold(value);
  std::string decoded = mime::DecodeWords(unfolded);
  if (!charset::IsValidUtf8(decoded)) __builtin_trap();
  if (decoded.find_first_of("\r\n") != std::string::npos) __builtin_trap();

  mime::HeaderParameters parameters = mime::ParseHeaderParameters(unfolded);
  for (const auto& [name, parameter] : parameters.Parameters) {
    std::string text = parameters.GetText(name);
    if (!charset::IsValidUtf8(text)) __builtin_trap();
    CheckFileName(mime::SafeFileName(text));
  }
  CheckFileName(mime::SafeFileName(value));
  CheckFileName(mime::SafeFileName(decoded));

  mime::Mailbox mailbox;
  if (mime::FirstMailbox(value, mailbox)) {
    const std::string& address = mailbox.Address;
    if (address.size() < 3 || address.find('@') == std::string::npos) __builtin_trap();
    for (unsigned char c : address)
      if (c < 32 || c == 127) __builtin_trap();
  }
  return 0;
}
