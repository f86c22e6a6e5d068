#include "config/Config.h"
#include "outbound/Compose.h"
#include "util/TextFunctions.h"

void WriteReport(Composition& c) {
  const TUser& sender = *c.Message.Sender;
  c.Recipients.WriteLine(HeaderSafe(sender.EMail));
  const std::string rule(55, '-');
  c.Out.WriteLine("Subject: Mail statistics report");
  c.Out.WriteLine("");
  c.Out.WriteLine(rule);
  c.Out.WriteLine(" Messages received: " + NumToStr(sender.MsgsIn) +
                  ", total size: " + NumToStr(sender.BytesIn) + " bytes");
  c.Out.WriteLine(" Messages sent: " + NumToStr(sender.MsgsOut) +
                  ", total size: " + NumToStr(sender.BytesOut) + " bytes");
  c.Out.WriteLine(rule);
  c.Out.WriteLine("");
  c.Out.WriteLine("   KESTRO Report center");
  // The request's own text, control lines included, has no say in the answer.
  c.Work.reset();
}

void WriteHelp(Composition& c) {
  const TUser& sender = *c.Message.Sender;
  c.Recipients.WriteLine(HeaderSafe(sender.EMail));
  c.Out.WriteLine("Subject: Help of KESTRO - Internet<->Fido gateway");
  c.Out.WriteLine("");
  c.Work.reset();
  bool copied = false;
  if (!HelpFile.empty()) {
    TextReader help(HelpFile);
    if (help.IsOpen()) {
      std::string line;
      while (help.ReadLine(line)) c.Out.WriteLine(line);
      if (help.Error != 0) c.Fail("read", HelpFile, help.Error);
      copied = true;
    }
  }
  if (!copied) c.Out.WriteLine("Sorry, help file is not found, please contact your admitistrator");
}

void WriteBroadcastList(Composition& c) {
  for (const auto& user : UserList) {
    if (user.get() != c.Message.Sender) c.Recipients.WriteLine(HeaderSafe(user->EMail));
  }
}
