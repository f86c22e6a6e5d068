// FidoNet address parsing and the mail address splitter on arbitrary text.
#include <string>

#include "FuzzSupport.h"
#include "fido/FidoAddress.h"
#include "util/TextFunctions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  FidoAddress address{2, 5020, 1, 5};
  ParseFidoAddress(text, address);
  FormatFidoAddress(address.Zone, address.Net, address.Node, address.Point);
  std::string name, mail;
  SplitMailAddress(text, name, mail);
  DigitsValue(text);
  return 0;
}
