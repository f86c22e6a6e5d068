// The header and body decoders on arbitrary text: encoded words (with a charset
// table configured, so translation runs too), base64/uu/xx lines, QP pairs.
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "codec/TMimeCoder.h"
#include "config/Xlt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (XltList.empty()) {
    auto table = std::make_unique<TXLT>();
    table->Name = "koi";
    table->Charset = "koi8-r";
    for (int b = 0; b < 256; ++b) table->Inbound[b] = table->Outbound[b] = uint8_t(255 - b);
    XltList.push_back(std::move(table));
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string decoded = DecodeHeader(text);
  if (decoded.size() > 255) __builtin_trap();
  for (int mode = 0; mode < 3; ++mode) {
    TMimeCoder coder;
    coder.Init(mode);
    std::vector<unsigned char> out(3 * (text.size() / 4 + 1) + 3);
    int n = coder.DecodeLine(text, out.data());
    if (n > static_cast<int>(out.size())) __builtin_trap();
    coder.EncodeBlock(data, static_cast<int>(size < 121 ? size : 121));
  }
  if (size >= 2) HexPairValue(char(data[0]), char(data[1]));
  return 0;
}
