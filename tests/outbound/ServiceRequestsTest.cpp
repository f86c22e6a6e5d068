#include <gtest/gtest.h>

#include "support/OutboundFixture.h"

namespace {

constexpr const char* kHeader =
    "From: \"John Doe\" <john@example.org>\r\n"
    "Date: 07 Mar 2097 14:22:05\r\n"
    "Reply-To: \"John Doe\" <john@example.org>\r\n"
    "X-Mailer: Kestro (v1.4)\r\n";

std::string Report(int msgsIn, int bytesIn, int msgsOut, int bytesOut) {
  const std::string rule(55, '-');
  return std::string(kHeader) + "Subject: Mail statistics report\r\n\r\n" + rule +
         "\r\n Messages received: " + std::to_string(msgsIn) +
         ", total size: " + std::to_string(bytesIn) +
         " bytes\r\n Messages sent: " + std::to_string(msgsOut) +
         ", total size: " + std::to_string(bytesOut) + " bytes\r\n" + rule +
         "\r\n\r\n   KESTRO Report center\r\n";
}

class ServiceRequestsTest : public OutboundTest {
 protected:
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
  NetmailPath = "netmail/";
  WriteNetmail("1.msg", OutboundHeader("John Doe", "friend@example.net"), std::string(100, 'a'));
  WriteNetmail("2.msg", OutboundHeader("John Doe", "@REPORT"), "");
  ProcessNetmail("1.msg");
  ProcessNetmail("2.msg");
  ASSERT_EQ(2u, deliveries.size());
  // 100 bytes of text and the NUL make a file of 291 bytes: 99 counted.
  EXPECT_EQ(Report(4, 1234, 1, 99), deliveries[1].Message);
}

TEST_F(ServiceRequestsTest, ReportNameWithABlankIsAnOrdinaryRecipient) {
  Gate(OutboundHeader("John Doe", "@REPORT ", "S"), "Hi\r");
  EXPECT_EQ("@REPORT \r\n", deliveries.back().Recipients);
  EXPECT_EQ(std::string(kHeader) + "Subject: S\r\n\r\nHi\r\n", deliveries.back().Message);
}

TEST_F(ServiceRequestsTest, HelpSendsTheHelpFileUntranslated) {
  user.Table = &AddTable("Cyr", "koi8-r");
  dir.WriteFile("help.txt", "Line one\r\n\r\n@TO: not@example.com\r\x01kludge\rlast\x80\x1Agone");
  HelpFile = "help.txt";
  const std::string message =
      Gate(OutboundHeader("John Doe", "@Help", "ignored", kAttrFileAttached),
           "TO: x@example.com\rtext\r");
  EXPECT_EQ(std::string(kHeader) +
                "Subject: Help of KESTRO - Internet<->Fido gateway\r\n\r\n"
                "Line one\r\n\r\n@TO: not@example.com\r\n\x01kludge\r\nlast\x80\r\n",
            message);
  EXPECT_EQ("john@example.org\r\n", deliveries.back().Recipients);
}

TEST_F(ServiceRequestsTest, MissingHelpFileGetsTheApology) {
  for (const std::string help : {"", "no-such-file.txt"}) {
    SCOPED_TRACE("Help=" + help);
    HelpFile = help;
    EXPECT_EQ(std::string(kHeader) +
                  "Subject: Help of KESTRO - Internet<->Fido gateway\r\n\r\n"
                  "Sorry, help file is not found, please contact your admitistrator\r\n",
              Gate(OutboundHeader("John Doe", "@HELP"), "text\r"));
    EXPECT_FALSE(dir.Exists("netmail/1.msg")) << "delivered like any netmail";
    EXPECT_EQ(std::string::npos, Log().find("help")) << "nothing is logged";
  }
}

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

TEST_F(ServiceRequestsTest, BroadcastFromTheOnlyUserHasNoRecipients) {
  Gate(OutboundHeader("John Doe", "@BROADCAST", "News"), "News!\r");
  ASSERT_EQ(1u, deliveries.size());
  EXPECT_EQ("", deliveries.back().Recipients);
}

}  // namespace
