// The stored-message reader on arbitrary *.msg files: the header, the recipient
// test, the kludge scan of the first 248 bytes, the sender lookup and the
// composition of the Internet message (the SMTP server is unreachable, so the
// netmail must always stay in place).
#include <string>

#include "FuzzSupport.h"
#include "config/Config.h"
#include "outbound/Outbound.h"
#include "platform/FileApi.h"
#include "util/TDosStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSetUp();
  if (UserList.empty()) {
    GateAddressText = "2:5020/1";
    ParseFidoAddress(GateAddressText, GateAddress);
    NetmailPath = "./";
    SmtpServer = "127.0.0.254";  // an address no test or example listens on
    auto user = std::make_unique<TUser>();
    user->Name = "John Smith";
    user->Address = "100";
    user->EMail = "john@example.org";
    user->Fido = FidoAddress{2, 5020, 100, 0};
    UserList.push_back(std::move(user));
  }
  WriteInput("1.msg", data, size);
  ProcessNetmail("1.msg");
  if (!platform::Files().IsFile("1.msg")) __builtin_trap();  // never lost
  return 0;
}
