// What becomes of netmail the mail server will not take: the notices to the
// author and to the sysop, the Sent attribute, the retries and SIZE, seen
// through runs of the built gateway against a real SMTP server.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/InboundNetmail.h"
#include "support/NodeDir.h"
#include "support/OutboundNetmail.h"
#include "support/RunKestro.h"
#include "support/SmtpServer.h"

namespace {

// The loopback addresses of these tests: 127.0.35.N.
std::string Address(int n) {
  return "127.0.35." + std::to_string(n);
}

const OutboundUser kJohn{"John Doe", "2:5020/100", "john@example.org", ""};
const std::string kBounce = "Bounce=Yes\r\n";
// A text with kludges, which the notice leaves out, and a second recipient.
const std::string kText =
    "\x01MSGID: 2:5020/100 12345678\r\x01PID: editor\rTO: Bob <bob@example.net>\r"
    "Hello Bob,\rsee you.\r";

SmtpServerOptions On(int n) {
  SmtpServerOptions options;
  options.Host = Address(n);
  return options;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class DeliveryStatusTest : public testing::Test {
 protected:
  void Setup(const std::string& smtp, const std::string& general,
             const std::vector<OutboundUser>& users = {kJohn}) {
    dir.WriteFile("KESTRO.INI", OutboundIni(smtp, users, general));
  }
  std::string WriteNetmail(const std::string& from = "John Doe",
                           const std::string& to = "friend@example.net",
                           const std::string& text = kText, uint16_t origNode = 100) {
    MsgHeader header = OutboundHeader(from, to, "Meeting");
    header.origNode = origNode;
    const std::string bytes = NetmailBytes(header, text);
    dir.WriteFile("netmail/9.msg", bytes);
    return bytes;
  }
  RunResult Run() {
    RunResult result = RunKestro(dir.Path());
    EXPECT_EQ(0, result.ExitCode) << result.Output;
    return result;
  }
  std::vector<std::string> Netmails() const { return NetmailNames(dir.Path() + "/netmail"); }
  // The netmails the gateway wrote (all but 9.msg).
  std::vector<StoredNetmail> Notices() const {
    std::vector<StoredNetmail> notices;
    for (const std::string& name : Netmails()) {
      if (name != "9.msg") notices.push_back(ReadNetmail(dir.Path() + "/netmail/" + name));
    }
    return notices;
  }
  StoredNetmail Original() const { return ReadNetmail(dir.Path() + "/netmail/9.msg"); }
  std::string Log() const { return dir.ReadFile("KESTRO.LOG"); }

  NodeDir dir;
};

// A notice: from the gateway to the author, on the gateway's own MSGID, the
// netmail quoted without its kludges.
void ExpectNotice(const StoredNetmail& notice, const std::string& toName, uint16_t toNode,
                  const std::string& subject) {
  ASSERT_TRUE(notice.Ok);
  EXPECT_EQ("Kestro", notice.Header.fromUserName);
  EXPECT_EQ(1, notice.Header.origNode);
  EXPECT_EQ(5020, notice.Header.origNet);
  EXPECT_EQ(toName, notice.Header.toUserName);
  EXPECT_EQ(toNode, notice.Header.destNode);
  EXPECT_EQ(subject, notice.Header.subject);
  EXPECT_NE(std::string::npos, notice.Text.find("\x01MSGID: 2:5020/1 "));
  EXPECT_EQ(std::string::npos, notice.Text.find("12345678")) << "the netmail's kludges stay out";
  EXPECT_EQ(std::string::npos, notice.Text.find("PID: editor"));
  EXPECT_NE(std::string::npos, notice.Text.find("\r\n> Hello Bob,\r\n> see you.\r\n"))
      << notice.Text;
}

// A 5xx to MAIL FROM, to every RCPT TO, or to the end of the text ends the
// netmail: a notice to its author, Sent on the netmail, and nothing more on
// later runs. With Bounce=No the same refusal leaves all as it was.
TEST_F(DeliveryStatusTest, PermanentRefusalEndsTheNetmailWithANotice) {
  struct Case {
    std::string name;
    int n;
    SmtpServerOptions options;
    std::string reply;
  };
  std::vector<Case> cases = {{"MAIL FROM", 1, On(1), "550 5.7.1 Sender refused"},
                             {"every RCPT TO", 2, On(2), "550 5.1.1 No such user"},
                             {"end of text", 3, On(3), "554 5.7.1 Spam refused"}};
  cases[0].options.FromReply = cases[0].reply;
  cases[1].options.RcptReplies = {{"friend@example.net", cases[1].reply},
                                  {"bob@example.net", cases[1].reply}};
  cases[2].options.DataReply = cases[2].reply;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServer server(0, c.options);
    dir.WriteFile("KESTRO.LOG", "");
    Setup(server.Address(), "");
    const std::string bytes = WriteNetmail();
    Run();
    EXPECT_EQ(bytes, dir.ReadFile("netmail/9.msg")) << "Bounce=No: as today";
    EXPECT_TRUE(Notices().empty());
    EXPECT_FALSE(dir.Exists("KESTRO.RTY"));

    Setup(server.Address(), kBounce);
    Run();
    EXPECT_TRUE(server.Messages().empty());
    ASSERT_TRUE(Original().Ok);
    EXPECT_EQ(kAttrSent, Original().Header.Attribute & kAttrSent);
    const auto notices = Notices();
    ASSERT_EQ(1u, notices.size());
    ExpectNotice(notices[0], "John Doe", 100, "Undeliverable: Meeting");
    EXPECT_NE(std::string::npos, notices[0].Text.find(c.reply)) << notices[0].Text;
    EXPECT_NE(std::string::npos, Log().find("Netmail netmail/9.msg is undeliverable, notice "
                                            "written to John Doe (2:5020/100), the netmail is "
                                            "marked sent"))
        << Log();

    const std::string commands = server.Commands();
    Run();
    EXPECT_EQ(commands, server.Commands()) << "a netmail with Sent is not offered again";
    EXPECT_EQ(1u, Notices().size());
    std::filesystem::remove_all(dir.Path() + "/netmail");
    dir.MakeDir("netmail");
    std::filesystem::remove(dir.Path() + "/KESTRO.RTY");
  }
}

// Some recipients refused, others accepted: the message goes to the accepted
// ones, the netmail is done, and the author hears of the refused ones.
TEST_F(DeliveryStatusTest, RefusedRecipientsOfADeliveredMessageAreNamedInANotice) {
  SmtpServerOptions options = On(4);
  options.RcptReplies = {{"bob@example.net", "550 5.1.1 <bob@example.net>: unknown user"}};
  SmtpServer server(0, options);
  Setup(server.Address(), kBounce);
  WriteNetmail();
  Run();
  const auto messages = server.Messages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(std::vector<std::string>{"friend@example.net"}, messages[0].RcptTo);
  EXPECT_FALSE(dir.Exists("netmail/9.msg"));
  const auto notices = Notices();
  ASSERT_EQ(1u, notices.size());
  ExpectNotice(notices[0], "John Doe", 100, "Undeliverable: Meeting");
  EXPECT_NE(std::string::npos,
            notices[0].Text.find("bob@example.net: 550 5.1.1 <bob@example.net>: unknown user\r\n"))
      << notices[0].Text;
  EXPECT_EQ(std::string::npos, notices[0].Text.find("friend@example.net:"));
  EXPECT_NE(std::string::npos, dir.ReadFile("KESTRO.INI").find("Msgs Out=1\r\n"));
}

// A 4xx is tried again on later runs; once the netmail has failed for Retry
// Days it is ended as a refusal. The first failure's time is in KESTRO.RTY.
TEST_F(DeliveryStatusTest, TemporaryFailuresEndAfterRetryDays) {
  SmtpServerOptions options = On(5);
  options.FromReply = "451 4.3.0 Try again later";
  SmtpServer server(0, options);
  Setup(server.Address(), kBounce + "Retry Days=5\r\n");
  const std::string bytes = WriteNetmail();
  Run();
  Run();
  EXPECT_EQ(2u, Count(server.Commands(), "MAIL john@example.org"));
  EXPECT_EQ(bytes, dir.ReadFile("netmail/9.msg"));
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(2u, Count(Log(), "Netmail netmail/9.msg is kept for a later run, it has failed since"));
  std::string state = dir.ReadFile("KESTRO.RTY");
  ASSERT_EQ(0u, state.find("R ")) << state;
  ASSERT_EQ(1u, Count(state, "\r\n")) << state;

  // As if the first failure had been long ago.
  state.replace(2, 19, "2000-01-01T00:00:00");
  dir.WriteFile("KESTRO.RTY", state);
  Run();
  EXPECT_EQ(kAttrSent, Original().Header.Attribute & kAttrSent);
  const auto notices = Notices();
  ASSERT_EQ(1u, notices.size());
  ExpectNotice(notices[0], "John Doe", 100, "Undeliverable: Meeting");
  EXPECT_NE(std::string::npos, notices[0].Text.find("for 5 days"));
  EXPECT_NE(std::string::npos, notices[0].Text.find("451 4.3.0 Try again later"));
  EXPECT_NE(std::string::npos, Log().find("has failed since 2000-01-01T00:00:00, for 5 days"));
  EXPECT_EQ("", dir.ReadFile("KESTRO.RTY")) << "an ended netmail keeps no time";
}

// A sender who is no user gets one notice and the netmail Sent, instead of a
// log line on every run. The gateway's notice to an author signed with an
// Internet address is addressed like Internet mail, yet never gets a notice
// of its own, nor is it sent out.
TEST_F(DeliveryStatusTest, UnknownSenderIsToldOnceAndNoticesGetNoNotice) {
  SmtpServer server(0, On(6));
  Setup(server.Address(), kBounce);
  WriteNetmail("jane@example.net");
  Run();
  EXPECT_EQ(1u, Count(Log(), "jane@example.net (2:5020/100.0) is not defined in the config"));
  EXPECT_EQ(kAttrSent, Original().Header.Attribute & kAttrSent);
  auto notices = Notices();
  ASSERT_EQ(1u, notices.size());
  ExpectNotice(notices[0], "jane@example.net", 100, "Undeliverable: Meeting");
  EXPECT_NE(std::string::npos, notices[0].Text.find("no user of the gateway 2:5020/1"));

  Run();
  Run();
  EXPECT_EQ(1u, Count(Log(), "is not defined in the config")) << Log();
  EXPECT_EQ(1u, Notices().size()) << "no notice for the notice";
  EXPECT_TRUE(server.Commands().empty());
}

// A login the server refuses is the setup's: the netmail stays whatever Bounce
// says, and the sysop gets one notice a day, without the password.
TEST_F(DeliveryStatusTest, RefusedLoginKeepsTheNetmailAndTellsTheSysopOnceADay) {
  SmtpServerOptions options = On(7);
  options.AuthUser = "john";
  options.AuthPassword = "right-password";
  options.AuthInClear = true;
  SmtpServer server(0, options);
  Setup(server.Address(), kBounce +
                              "SMTP User=john\r\nSMTP Password=wrong-password\r\n"
                              "Sysop=Sam Sysop\r\n");
  const std::string bytes = WriteNetmail();
  Run();
  Run();
  EXPECT_EQ(bytes, dir.ReadFile("netmail/9.msg"));
  EXPECT_EQ(2u, Count(server.Logins(), "refused"));
  auto notices = Notices();
  ASSERT_EQ(1u, notices.size()) << "one notice a day";
  const StoredNetmail& notice = notices[0];
  EXPECT_EQ("Kestro", notice.Header.fromUserName);
  EXPECT_EQ("Sam Sysop", notice.Header.toUserName);
  EXPECT_EQ(1, notice.Header.destNode);
  EXPECT_EQ("Mail cannot go out: AUTH at " + server.Address() + ":25", notice.Header.subject);
  EXPECT_NE(std::string::npos, notice.Text.find("535")) << notice.Text;
  EXPECT_NE(std::string::npos, notice.Text.find("kestro CHECK"));
  EXPECT_NE(std::string::npos, notice.Text.find("SMTP User and SMTP Password"));
  EXPECT_EQ(std::string::npos, notice.Text.find("wrong-password"));
  EXPECT_EQ(std::string::npos, Log().find("wrong-password"));
  EXPECT_EQ(std::string::npos, dir.ReadFile("KESTRO.RTY").find("wrong-password"));

  // A day later the problem is still there: another notice.
  std::string state = dir.ReadFile("KESTRO.RTY");
  const size_t line = state.find("S ");
  ASSERT_NE(std::string::npos, line) << state;
  state.replace(line + 22, 19, "2000-01-01T00:00:00");
  dir.WriteFile("KESTRO.RTY", state);
  Run();
  EXPECT_EQ(2u, Notices().size());
  EXPECT_EQ(bytes, dir.ReadFile("netmail/9.msg"));
}

// A server that offers SIZE is told the size, and a message above its limit is
// never uploaded: kept with Bounce=No, ended with a notice with Bounce=Yes.
TEST_F(DeliveryStatusTest, MessagesAboveTheSizeLimitAreNeverUploaded) {
  SmtpServerOptions options = On(8);
  options.SizeLimit = 4000;
  SmtpServer server(0, options);
  Setup(server.Address(), "");
  WriteNetmail("John Doe", "friend@example.net", "Short.\r");
  Run();
  ASSERT_EQ(1u, server.Messages().size());
  EXPECT_NE(std::string::npos, server.Messages()[0].MailOptions.find("SIZE="));

  const std::string big = kText + std::string(5000, 'x') + "\r";
  const std::string bytes = WriteNetmail("John Doe", "friend@example.net", big);
  const std::string before = server.Commands();
  Run();
  EXPECT_EQ(before, server.Commands()) << "neither MAIL FROM nor DATA";
  EXPECT_EQ(bytes, dir.ReadFile("netmail/9.msg"));
  EXPECT_NE(std::string::npos, Log().find("bytes is larger than the limit of 4000 bytes"));

  Setup(server.Address(), kBounce);
  Run();
  EXPECT_EQ(before, server.Commands());
  EXPECT_EQ(kAttrSent, Original().Header.Attribute & kAttrSent);
  const auto notices = Notices();
  ASSERT_EQ(1u, notices.size());
  EXPECT_NE(std::string::npos, notices[0].Text.find("more than the server's limit of 4000"))
      << notices[0].Text;
  EXPECT_EQ(1u, server.Messages().size());
}

}  // namespace
