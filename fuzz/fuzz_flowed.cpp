// The format=flowed joiner on arbitrary bytes: never more text than it was
// given plus quote marks, never a crash.
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "mime/Flowed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool delSp = data[0] & 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text = mime::DecodeFlowed(body, delSp);
  // Each line gains at most one blank after its quote marks and one line end.
  if (text.size() > 3 * body.size() + 2) __builtin_trap();
  return 0;
}
