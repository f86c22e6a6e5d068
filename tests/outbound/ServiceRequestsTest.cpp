/*
 * Checks netmails addressed to @REPORT, @HELP and @BROADCAST, which the gateway handles itself
 * instead of taking the name as an Internet address. Gate passes a netmail through the gateway and
 * returns the finished message, which is compared with the full expected text, so the order of
 * header lines matters. Report and help answers go back to the sender under a header of their own,
 * while a broadcast keeps the sender's date and subject and goes to the other users. Such requests
 * are counted and deleted like ordinary netmails.
 */
#include <gtest/gtest.h>

#include <vector>

#include "charset/Charset.h"
#include "support/OutboundFixture.h"

namespace {

// The header of a user's own message takes its date from the netmail, so it is the same whenever
// the test runs.
constexpr const char* kHeader =
    "From: \"John Doe\" <john@example.org>\r\n"
    "Date: Fri, 07 Mar 1997 14:22:05 +0000\r\n"
    "Reply-To: \"John Doe\" <john@example.org>\r\n"
    "Message-ID: <id>\r\n"
    "X-Mailer: Kestro (v1.4)\r\n";
// An answer is dated when it is made, and says it is one.
constexpr const char* kAnswerHeader =
    "From: \"John Doe\" <john@example.org>\r\n"
    "Date: Tue, 15 Dec 2026 12:00:00 +0000\r\n"
    "Reply-To: \"John Doe\" <john@example.org>\r\n"
    "Message-ID: <id>\r\n"
    "X-Mailer: Kestro (v1.4)\r\n"
    "Auto-Submitted: auto-replied\r\n";

// Builds the whole expected answer, header included, from the four counters, so a test can compare
// it with the message in one step.
std::string Report(int msgsIn, int bytesIn, int msgsOut, int bytesOut) {
  const std::string rule(55, '-');
  return std::string(kAnswerHeader) + "Subject: Mail statistics report\r\n\r\n" + rule +
         "\r\n Messages received: " + std::to_string(msgsIn) +
         ", total size: " + std::to_string(bytesIn) +
         " bytes\r\n Messages sent: " + std::to_string(msgsOut) +
         ", total size: " + std::to_string(bytesOut) + " bytes\r\n" + rule +
         "\r\n\r\n   KESTRO Report center\r\n";
}

class ServiceRequestsTest : public OutboundTest {
 protected:
  // The base class is built first, so AddUser can already be used here, and John Doe is the first
  // user in each test.
  ServiceRequestsTest() : user(AddUser("John Doe", {2, 5020, 100, 0}, "john@example.org")) {}
  TUser& user;
};

TEST_F(ServiceRequestsTest, ReportShowsTheSendersCountersOnly) {
  // Control lines and attachments of the request have no effect.
  dir.WriteFile("file.bin", "data");
  user.FullInfo = 1;
  const std::string message =
      Gate(OutboundHeader("John Doe", "@report", "file.bin", kAttrFileAttached),
           "TO: x@example.com\r@TO: y@example.com\r@KLUDGES OFF\rtext\r");
  // The report is made before its own request is counted: it shows 0 messages sent although
  // MsgsOut is 1 afterwards.
  EXPECT_EQ(Report(0, 0, 0, 0), message);
  EXPECT_EQ("john@example.org\r\n", deliveries.back().Recipients);
  EXPECT_EQ(1, user.FullInfo) << "the switch line was not read";
  EXPECT_EQ(1, user.MsgsOut) << "a report request counts like any netmail";
  EXPECT_FALSE(dir.Exists("netmail/1.msg"));
}

TEST_F(ServiceRequestsTest, ReportSeesCountersRaisedEarlierInTheRun) {
  user.MsgsIn = 4;
  user.BytesIn = 1234;
  user.FullInfo = 1;
  // ProcessNetmail is called here without a scan before it, so the test sets the path itself, with
  // its closing slash.
  NetmailPath = "netmail/";
  WriteNetmail("1.msg", OutboundHeader("John Doe", "friend@example.net"), std::string(100, 'a'));
  WriteNetmail("2.msg", OutboundHeader("John Doe", "@REPORT"), "");
  // The order matters: the first netmail raises the counters in memory and the second reports
  // them.
  ProcessNetmail("1.msg");
  ProcessNetmail("2.msg");
  ASSERT_EQ(2u, deliveries.size());
  // 100 bytes of text and the NUL make a file of 291 bytes: 99 counted.
  EXPECT_EQ(Report(4, 1234, 1, 99), deliveries[1].Message);
}

// The request names match in any case but must match whole. With the trailing blank the name is
// just a recipient containing an "@", and it is passed on with the blank kept.
TEST_F(ServiceRequestsTest, ReportNameWithABlankIsAnOrdinaryRecipient) {
  Gate(OutboundHeader("John Doe", "@REPORT ", "S"), "Hi\r");
  EXPECT_EQ("@REPORT \r\n", deliveries.back().Recipients);
  EXPECT_EQ(std::string(kHeader) + "Subject: S\r\n\r\nHi\r\n", deliveries.back().Message);
}

TEST_F(ServiceRequestsTest, HelpSendsTheHelpFileUntranslated) {
  user.Table = &AddTable("Cyr", "koi8-r");
  // The file mixes CR LF with bare CR, and both come out as CR LF. The 0x1A byte ends the text, as
  // in DOS files, so "gone" is dropped and the last line still gets its line end. Address and
  // control lines are plain text here.
  dir.WriteFile("help.txt", "Line one\r\n\r\n@TO: not@example.com\r\x01kludge\rlast\x80\x1Agone");
  HelpFile = "help.txt";
  const std::string message =
      Gate(OutboundHeader("John Doe", "@Help", "ignored", kAttrFileAttached),
           "TO: x@example.com\rtext\r");
  EXPECT_EQ(std::string(kAnswerHeader) +
                "Subject: Help of KESTRO - Internet<->Fido gateway\r\n\r\n"
                "Line one\r\n\r\n@TO: not@example.com\r\n\x01kludge\r\nlast\x80\r\n",
            message);
  EXPECT_EQ("john@example.org\r\n", deliveries.back().Recipients);
}

TEST_F(ServiceRequestsTest, MissingHelpFileGetsTheApology) {
  // An empty setting and a name that does not exist lead to the same answer.
  for (const std::string help : {"", "no-such-file.txt"}) {
    SCOPED_TRACE("Help=" + help);
    HelpFile = help;
    EXPECT_EQ(std::string(kAnswerHeader) +
                  "Subject: Help of KESTRO - Internet<->Fido gateway\r\n\r\n"
                  "Sorry, help file is not found, please contact your admitistrator\r\n",
              Gate(OutboundHeader("John Doe", "@HELP"), "text\r"));
    EXPECT_FALSE(dir.Exists("netmail/1.msg")) << "delivered like any netmail";
    EXPECT_EQ(std::string::npos, Log().find("help")) << "nothing is logged";
  }
}

// The sender is left out as a user, not by address, so John Again gets a copy at the same address.
// Users come in list order, followed by the address from the @TO: line, which is itself removed
// from the text.
TEST_F(ServiceRequestsTest, BroadcastGoesToEveryOtherUser) {
  AddUser("Ann", {2, 5020, 101, 0}, "ann@example.org");
  AddUser("John Again", {2, 5020, 102, 0}, "john@example.org");  // same address, other user
  AddUser("Bea", {2, 5020, 103, 0}, "bea@example.org");
  const std::string message =
      Gate(OutboundHeader("John Doe", "@Broadcast", "News"), "@TO: extra@example.com\rNews!\r");
  EXPECT_EQ(std::string(kHeader) + "Subject: News\r\n\r\nNews!\r\n", message);
  EXPECT_EQ("ann@example.org\r\njohn@example.org\r\nbea@example.org\r\nextra@example.com\r\n",
            deliveries.back().Recipients);
}

// The message is still handed over once, with an empty recipient list.
TEST_F(ServiceRequestsTest, BroadcastFromTheOnlyUserHasNoRecipients) {
  Gate(OutboundHeader("John Doe", "@BROADCAST", "News"), "News!\r");
  ASSERT_EQ(1u, deliveries.size());
  EXPECT_EQ("", deliveries.back().Recipients);
}

// A user with a Charset gets the answers as the rest of that user's mail:
// UTF-8, and saying so, whatever set the help file is written in.
TEST_F(ServiceRequestsTest, AnswersToAUserWithACharsetAreDeclaredUtf8) {
  user.Charset = charset::FindFidoCharset("CP866");
  const std::string labels =
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: ";
  struct Case {
    std::string name, help, want, encoding;
  };
  // The first help text is "Привет" in CP866 bytes, which must be converted, while the second is
  // already UTF-8 and must not be converted again. The encoding follows the answer's own text:
  // 8bit once a byte is outside ASCII, otherwise 7bit.
  const std::vector<Case> cases = {
      {"help in the user's set", "\x8F\xE0\xA8\xA2\xA5\xE2\r\n@TO: x@example.com\r\n",
       "Привет\r\n@TO: x@example.com\r\n", "8bit"},
      {"help in UTF-8", "Привет «мир»\r\n", "Привет «мир»\r\n", "8bit"},
      {"help in ASCII", "Hello\r\n", "Hello\r\n", "7bit"},
      {"no help file", "", "Sorry, help file is not found, please contact your admitistrator\r\n",
       "7bit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty name selects the apology; the empty help.txt written next is not used in that
    // case.
    HelpFile = c.help.empty() ? "" : "help.txt";
    dir.WriteFile("help.txt", c.help);
    EXPECT_EQ(std::string(kAnswerHeader) + "Subject: Help of KESTRO - Internet<->Fido gateway\r\n" +
                  labels + c.encoding + "\r\n\r\n" + c.want,
              Gate(OutboundHeader("John Doe", "@HELP"), "\x8F\xE0\xA8\r"));
    EXPECT_EQ("john@example.org\r\n", deliveries.back().Recipients);
  }
  // The request's text is not ASCII, yet the answer is labelled 7bit because none of that text
  // goes into it.
  const std::string report = Gate(OutboundHeader("John Doe", "@REPORT"), "\x8F\xE0\xA8\r");
  EXPECT_EQ(0u, report.find(std::string(kAnswerHeader) + "Subject: Mail statistics report\r\n" +
                            labels + "7bit\r\n\r\n-----"))
      << report;
  EXPECT_FALSE(dir.Exists("KESTRO.UTF"));
}

}  // namespace
