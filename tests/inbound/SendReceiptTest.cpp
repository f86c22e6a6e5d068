// Receipt confirmations, delivered through a real SMTP server on loopback.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "config/Config.h"
#include "inbound/Inbound.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "support/FaultyFileApi.h"
#include "support/InboundNetmail.h"
#include "support/NodeDir.h"
#include "support/SmtpServer.h"

namespace {

TEST(ReceiptMacros, ReplacedWhereTheNameIsExactlyAMacro) {
  TUser user;
  user.Name = "John $RNAME Smith";
  user.EMail = "john@example.org";
  user.Address = "100.3";
  struct Case {
    std::string line, want;
  };
  const std::vector<Case> cases = {
      {"Dear $RNAME,", "Dear John $RNAME Smith,"},  // the inserted value is not scanned again
      {"$rname, $REmail $RFIDO", "John $RNAME Smith, john@example.org 100.3"},
      {"$RNAME$REMAIL$RFIDO", "John $RNAME Smithjohn@example.org100.3"},
      {"$RNAMES stays", "$RNAMES stays"},
      {"$$RNAME stays", "$$RNAME stays"},
      {"cost $5 $", "cost $5 $"},
      {"$R-NAME $", "$R-NAME $"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.want, ExpandReceiptMacros(c.line, user));
  }
}

class SendReceiptTest : public testing::Test {
 protected:
  SendReceiptTest() : clock({1998, 12, 14, 9, 5, 7, 1}), useClock(clock), useConsole(console) {
    SetUpGateway(dir);
    user = JohnSmith();
  }

  // What Python's email package makes of a received receipt.
  static std::string Parsed(const ReceivedMail& mail) {
    return PythonOnMail(mail.Data,
                        "print(msg.get_all('To'))\n"
                        "print(msg['From'])\n"
                        "print(msg['Date'])\n"
                        "print(msg['Subject'])\n"
                        "print(msg.get_payload(), end='')\n");
  }

  NodeDir dir;
  platform::FixedClock clock;
  platform::ScopedClock useClock;
  platform::CapturingConsole console;
  platform::ScopedConsole useConsole;
  TUser user;
};

TEST_F(SendReceiptTest, BuiltInTextToTheAddressInAngles) {
  class SmtpServer server(50);
  ::SmtpServer = server.Address();  // the setting, not the test server class
  SendReceipt("  John Doe <jd@example.com>  ", user);

  std::vector<ReceivedMail> mails = server.Messages();
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ("john@example.org", mails[0].MailFrom);
  EXPECT_EQ(std::vector<std::string>{"jd@example.com"}, mails[0].RcptTo);
  EXPECT_EQ(0u, mails[0].Data.find("To: John Doe <jd@example.com>\r\n"
                                   "Date: Mon, 14 Dec 1998 9:05:07\r\n"
                                   "From: Internet-Fido Gate <john@example.org>\r\n"));
  EXPECT_EQ(
      "['John Doe <jd@example.com>', 'jd@example.com']\n"
      "Internet-Fido Gate <john@example.org>\n"
      "Mon, 14 Dec 1998 9:05:07\n"
      "Mail Received\n"
      "Your message to John Smith <john@example.org> has been\r\n"
      "successfully received by Internet<->FidoNet gate and it will be\r\n"
      "transferred to the recipient as soon as possible\r\n"
      "\r\n"
      "Thank you,\r\n"
      "Internet<->FidoNet Gate\r\n"
      "\r\n",
      Parsed(mails[0]));
  EXPECT_NE(
      std::string::npos,
      dir.ReadFile("KESTRO.LOG").find("  Sending Receipt Confirmation to <jd@example.com>\r\n"));
  EXPECT_FALSE(dir.Exists("KESTRO.ADR"));
  EXPECT_FALSE(dir.Exists("KESTRO.RR$"));
}

TEST_F(SendReceiptTest, TemplateWithMacros) {
  class SmtpServer server(51);
  ::SmtpServer = server.Address();  // the setting, not the test server class
  dir.WriteFile("rrq.txt", "Hello,\r\n$RNAME ($REMAIL, $RFIDO) got it.\r\n\r\nThe gate\x1Aignored");
  ReceiptFile = "rrq.txt";
  SendReceipt(" sender@example.com", user);
  std::vector<ReceivedMail> mails = server.Messages();
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ(std::vector<std::string>{"sender@example.com"}, mails[0].RcptTo);
  const std::string data = mails[0].Data;
  EXPECT_EQ("Hello,\r\nJohn Smith (john@example.org, 100) got it.\r\n\r\nThe gate\r\n\r\n",
            data.substr(data.find("\r\n\r\n") + 4));
  // A template that cannot be opened gives the built-in text.
  ReceiptFile = "missing.txt";
  SendReceipt("sender@example.com", user);
  mails = server.Messages();
  ASSERT_EQ(2u, mails.size());
  EXPECT_NE(std::string::npos, mails[1].Data.find("\r\n\r\nYour message to John Smith"));
}

// However many lines ask for it, a message gets one receipt, to the first.
TEST_F(SendReceiptTest, OneReceiptPerMessageAfterItsNetmailIsWritten) {
  class SmtpServer server(52);
  ::SmtpServer = server.Address();  // the setting, not the test server class
  dir.WriteFile("in.eml",
                "From: a@example.com\r\n"
                "Return-Receipt-To:   \r\n"
                "Return-Receipt-To: First <a@example.com>\r\n"
                "return-receipt-to: Other <b@example.com>\r\n"
                "RETURN-RECEIPT-TO: c@example.com\r\n"
                "Subject: Receipts please\r\n"
                "\r\nBody\r\n");
  ASSERT_TRUE(ConvertMessage("in.eml", user));
  std::vector<ReceivedMail> mails = server.Messages();
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ(std::vector<std::string>{"a@example.com"}, mails[0].RcptTo);
  EXPECT_EQ(0u, mails[0].Data.find("To: First <a@example.com>\r\n"));
  EXPECT_EQ("Receipts please", ReadNetmail(dir.Path() + "/netmail/2.msg").Header.subject);
  EXPECT_FALSE(dir.Exists("in.eml"));
}

// A receipt says the mail has arrived: not while its netmail is not stored,
// however often the conversion is tried.
TEST_F(SendReceiptTest, NoReceiptWhileTheNetmailCannotBeStored) {
  class SmtpServer server(56);
  ::SmtpServer = server.Address();  // the setting, not the test server class
  const std::string message =
      "From: a@example.com\r\nReturn-Receipt-To: a@example.com\r\nSubject: s\r\n\r\nBody\r\n";
  dir.WriteFile("in.eml", message);
  struct Fault {
    FaultyFileApi::Operation op;
    std::string name;
  };
  const std::vector<Fault> faults = {{FaultyFileApi::kSync, ".NM$"},
                                     {FaultyFileApi::kRename, ".msg"},
                                     {FaultyFileApi::kSyncDirectory, "netmail"},
                                     {FaultyFileApi::kSync, ".NM$"}};
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    FaultyFileApi files;
    files.Fail(fault.op, fault.name, EIO);
    platform::ScopedFileApi use(files);
    ConvertMessage("in.eml", user);
    EXPECT_EQ(message, dir.ReadFile("in.eml"));
    EXPECT_TRUE(server.Messages().empty());
    EXPECT_EQ(std::string::npos, dir.ReadFile("KESTRO.LOG").find("Sending Receipt"));
  }
  // Once the netmail is stored, the one receipt goes out.
  ASSERT_TRUE(ConvertMessage("in.eml", user));
  EXPECT_FALSE(dir.Exists("in.eml"));
  EXPECT_EQ(1u, server.Messages().size());
}

// Long header lines are cut; what follows a cut is still the same header's
// value, never a header of its own.
TEST_F(SendReceiptTest, TheRestOfALongHeaderLineAsksForNothing) {
  class SmtpServer server(55);
  ::SmtpServer = server.Address();  // the setting, not the test server class
  for (size_t pad : {138u, 140u, 141u, 200u}) {
    for (uint8_t fullInfo : {0, 1}) {
      SCOPED_TRACE(std::to_string(pad) + " characters, full info " + std::to_string(fullInfo));
      user.FullInfo = fullInfo;
      const std::string subject = "Subject: " + std::string(pad, 'x');
      dir.WriteFile("in.eml", "From: a@example.com\r\n" + subject +
                                  " Return-Receipt-To: victim@x.test\r\n" + subject +
                                  " From: Mallory <mallory@x.test>\r\n\r\nBody\r\n");
      ASSERT_TRUE(ConvertMessage("in.eml", user));
      StoredNetmail netmail =
          ReadNetmail(dir.Path() + "/netmail/" + NetmailNames("netmail").back());
      EXPECT_EQ("a@example.com", netmail.Header.fromUserName);
      if (fullInfo) {
        // The header copy keeps both pieces of the line.
        EXPECT_NE(std::string::npos, netmail.Text.find("Return-Receipt-To: victim@x.test\r\n"));
      } else {
        EXPECT_NE(std::string::npos, netmail.Text.find("\r\n@FROM: a@example.com <a@example.com>"));
      }
    }
  }
  EXPECT_TRUE(server.Messages().empty());
  EXPECT_EQ(std::string::npos, dir.ReadFile("KESTRO.LOG").find("Sending Receipt"));
}

TEST_F(SendReceiptTest, RefusedReceiptDoesNotStopTheConversion) {
  SmtpServerOptions refuse;
  refuse.RefuseRcpt = {"nobody@example.com"};
  class SmtpServer server(53, refuse);
  ::SmtpServer = server.Address();  // the setting, not the test server class
  dir.WriteFile("in.eml", "Return-Receipt-To: nobody@example.com\r\nSubject: s\r\n\r\nBody\r\n");
  ASSERT_TRUE(ConvertMessage("in.eml", user));
  EXPECT_TRUE(server.Messages().empty());
  EXPECT_TRUE(dir.Exists("netmail/2.msg"));
  EXPECT_FALSE(dir.Exists("KESTRO.ADR"));
  EXPECT_FALSE(dir.Exists("KESTRO.RR$"));
  EXPECT_NE(std::string::npos, dir.ReadFile("KESTRO.LOG").find("ERROR: "));
}

}  // namespace
