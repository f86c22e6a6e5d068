#include "charset/Charset.h"
#include "config/Config.h"
#include "outbound/Compose.h"
#include "util/TextFunctions.h"

namespace {

constexpr const char* kNoHelp = "Sorry, help file is not found, please contact your admitistrator";

}  // namespace

void WriteReport(Composition& c) {
  const TUser& sender = *c.Message.Sender;
  c.Recipients.WriteLine(HeaderSafe(sender.EMail));
  const std::string rule(55, '-');
  c.Out.WriteLine("Subject: Mail statistics report");
  WriteUtf8Labels(c);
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
  WriteUtf8Labels(c);
  c.Out.WriteLine("");
  if (c.TextSet) {
    // The help text in UTF-8, made for this answer: no line of it is a
    // control line.
    if (c.Work) {
      std::string line;
      while (c.Work->ReadLine(line)) c.Out.WriteLine(line);
      if (c.Work->Error != 0) c.Fail("read", kUtf8WorkFile, c.Work->Error);
    }
    c.Work.reset();
    return;
  }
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
  if (!copied) c.Out.WriteLine(kNoHelp);
}

bool WriteHelpText(const charset::FidoCharset& userSet, const std::string& to, TextShape& shape,
                   int32_t& error) {
  bool found = false;
  if (!HelpFile.empty()) {
    // Opened here only to learn whether it can be: each reader below opens it
    // again, and a file is held exclusively while open.
    TextReader help(HelpFile);
    found = help.IsOpen();
  }
  if (found)
    return ConvertFileToUtf8(SysopFileCharset(HelpFile, userSet), HelpFile, to, shape, error);
  TextWriter out(to);
  out.WriteLine(kNoHelp);
  if (!out.Close()) {
    error = out.Error;
    return false;
  }
  return true;
}

void WriteBroadcastList(Composition& c) {
  for (const auto& user : UserList) {
    if (user.get() != c.Message.Sender) c.Recipients.WriteLine(HeaderSafe(user->EMail));
  }
}
