// The Internet message parser on arbitrary files: header lines, the four address
// forms, dates, quoted-printable and base64 bodies, with and without the full
// header, through to the work file.
#include <string>

#include "FuzzSupport.h"
#include "config/Config.h"
#include "inbound/Inbound.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSetUp();
  SmtpServer = "127.0.0.254";  // receipts find nobody listening there
  WriteInput("in.eml", data, size);
  TUser user;
  user.Name = "John Smith";
  user.EMail = "john@example.org";
  user.FullInfo = size > 0 && (data[0] & 1);
  TDosStream source("in.eml", ModeRead);
  TextWriter work("work.txt");
  InMessage state;
  InitInMessage(state, user, work);
  FeedMessage(source, state);
  if (state.FromName.size() > 34 || state.Subject.size() > 71 || state.DateText.size() > 40) {
    __builtin_trap();
  }
  if (!state.DateText.empty() && FidoDateFromHeader(state.DateText).size() > 19) __builtin_trap();
  work.Close();
  return 0;
}
