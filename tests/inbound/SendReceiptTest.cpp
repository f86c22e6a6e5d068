// Receipt confirmations, delivered through a real SMTP server on loopback.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "charset/Charset.h"
#include "config/Config.h"
#include "inbound/Inbound.h"
#include "inbound/MsgIdCounter.h"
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
    HeloName = "gate.test";
    user = JohnSmith();
  }

  // What Python's email package makes of a received receipt.
  static std::string Parsed(const ReceivedMail& mail) {
    return PythonOnMail(mail.Data,
                        "print(msg.get_all('To'))\n"
                        "print(msg['From'])\n"
                        "print(msg['Date'])\n"
                        "print(msg['Message-ID'])\n"
                        "print(msg['Auto-Submitted'])\n"
                        "print(msg['Subject'])\n"
                        "print(msg.get_payload(), end='')\n");
  }
  // A server on this suite's own loopback address 127.0.34.<octet>.
  static SmtpServerOptions On(int octet, SmtpServerOptions options = {}) {
    options.Host = "127.0.34." + std::to_string(octet);
    return options;
  }

  NodeDir dir;
  platform::FixedClock clock;
  platform::ScopedClock useClock;
  platform::CapturingConsole console;
  platform::ScopedConsole useConsole;
  TUser user;
  MsgIdCounter ids;
};

TEST_F(SendReceiptTest, BuiltInTextToTheAddressInAngles) {
  class SmtpServer server(50);
  ::SmtpServer = server.Address();  // the setting, not the test server class
  SendReceipt("  John Doe <jd@example.com>  ", user, ids);

  std::vector<ReceivedMail> mails = server.Messages();
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ("john@example.org", mails[0].MailFrom);
  EXPECT_EQ(std::vector<std::string>{"jd@example.com"}, mails[0].RcptTo);
  // One To line, the one SendMail writes; a full date with its zone; a
  // Message-ID; and the mark of an automatic answer.
  EXPECT_EQ(0u, mails[0].Data.find("Date: Mon, 14 Dec 1998 09:05:07 +0000\r\n"
                                   "From: Internet-Fido Gate <john@example.org>\r\n"
                                   "To: jd@example.com\r\n"
                                   "Message-ID: <258E48A3.2.5020.1.0@gate.test>\r\n"
                                   "Subject: Mail Received\r\n"
                                   "Auto-Submitted: auto-replied\r\n\r\n"));
  EXPECT_EQ(
      "['jd@example.com']\n"
      "Internet-Fido Gate <john@example.org>\n"
      "Mon, 14 Dec 1998 09:05:07 +0000\n"
      "<258E48A3.2.5020.1.0@gate.test>\n"
      "auto-replied\n"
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
  SendReceipt(" sender@example.com", user, ids);
  std::vector<ReceivedMail> mails = server.Messages();
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ(std::vector<std::string>{"sender@example.com"}, mails[0].RcptTo);
  const std::string data = mails[0].Data;
  EXPECT_EQ("Hello,\r\nJohn Smith (john@example.org, 100) got it.\r\n\r\nThe gate\r\n\r\n",
            data.substr(data.find("\r\n\r\n") + 4));
  // A template that cannot be opened gives the built-in text.
  ReceiptFile = "missing.txt";
  SendReceipt("sender@example.com", user, ids);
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
  EXPECT_EQ("['a@example.com']\n", PythonOnMail(mails[0].Data, "print(msg.get_all('To'))\n"));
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
  dir.WriteFile("in.eml",
                "From: nobody@example.com\r\nReturn-Receipt-To: nobody@example.com\r\nSubject: "
                "s\r\n\r\nBody\r\n");
  ASSERT_TRUE(ConvertMessage("in.eml", user));
  EXPECT_TRUE(server.Messages().empty());
  EXPECT_TRUE(dir.Exists("netmail/2.msg"));
  EXPECT_FALSE(dir.Exists("KESTRO.ADR"));
  EXPECT_FALSE(dir.Exists("KESTRO.RR$"));
  EXPECT_NE(std::string::npos, dir.ReadFile("KESTRO.LOG").find("ERROR: "));
}

// A receipt goes to the address that sent the message and to no one else,
// and never answers mail that a machine or a list sent: otherwise anyone
// could have the gateway mail a third party from the user's own account.
// Both readings of a message (line by line, MIME) note the same fields.
TEST_F(SendReceiptTest, ReceiptsGoOnlyToTheSenderOfPersonalMail) {
  class SmtpServer server(0, On(1));
  ::SmtpServer = server.Address();  // the setting, not the test server class
  const std::string notSender = "it is not the sender's address (From or Reply-To)";
  struct Case {
    std::string header;   // before "Subject: s"
    std::string refusal;  // empty: the receipt goes
    std::string to;       // the receipt's recipient, or the refused address
  };
  const std::vector<Case> cases = {
      {"From: a@example.com\r\nReturn-Receipt-To: victim@third-party.test\r\n", notSender,
       "victim@third-party.test"},
      {"Return-Receipt-To: a@example.com\r\nFrom: A <a@example.com>\r\n", "", "a@example.com"},
      {"From: a@example.com (A)\r\nReturn-Receipt-To: A <A@Example.COM>\r\n", "", "A@Example.COM"},
      {"From: a@example.com\r\nReply-To: \"B\" <b@example.com>\r\n"
       "Return-Receipt-To: b@example.com\r\n",
       "", "b@example.com"},
      {"Reply-To: b@example.com\r\nReturn-Receipt-To: c@example.com\r\nFrom: a@example.com\r\n",
       notSender, "c@example.com"},
      {"Return-Receipt-To: a@example.com\r\n", notSender, "a@example.com"},
      {"From: <>\r\nReturn-Receipt-To: <>\r\n", notSender, ""},
      {"From: a@example.com\r\nAuto-Submitted: auto-replied\r\nReturn-Receipt-To: "
       "a@example.com\r\n",
       "the message is automatic (Auto-Submitted: auto-replied)", "a@example.com"},
      {"From: a@example.com\r\nReturn-Receipt-To: a@example.com\r\n"
       "auto-submitted:  Auto-Generated; type=x\r\n",
       "the message is automatic (Auto-Submitted: Auto-Generated)", "a@example.com"},
      {"From: a@example.com\r\nAuto-Submitted: no (a person wrote it)\r\n"
       "Return-Receipt-To: a@example.com\r\n",
       "", "a@example.com"},
      {"From: a@example.com\r\nPrecedence: bulk\r\nReturn-Receipt-To: a@example.com\r\n",
       "the message is bulk mail (Precedence: bulk)", "a@example.com"},
      {"From: a@example.com\r\nPrecedence: JUNK\r\nReturn-Receipt-To: a@example.com\r\n",
       "the message is bulk mail (Precedence: JUNK)", "a@example.com"},
      {"From: a@example.com\r\nPrecedence: list\r\nReturn-Receipt-To: a@example.com\r\n",
       "the message is bulk mail (Precedence: list)", "a@example.com"},
      {"From: a@example.com\r\nPrecedence: first-class\r\nReturn-Receipt-To: a@example.com\r\n", "",
       "a@example.com"},
      {"From: a@example.com\r\nList-Id: Friends <friends.example.com>\r\n"
       "Return-Receipt-To: a@example.com\r\n",
       "the message comes from a mailing list (List-Id)", "a@example.com"},
      {"From: Mail Delivery System <MAILER-DAEMON@mx.example.com>\r\n"
       "Return-Receipt-To: MAILER-DAEMON@mx.example.com\r\n",
       "the message comes from MAILER-DAEMON@mx.example.com", "MAILER-DAEMON@mx.example.com"},
      {"From: postmaster@example.com\r\nReturn-Receipt-To: postmaster@example.com\r\n",
       "the message comes from postmaster@example.com", "postmaster@example.com"},
      {"Return-Path: < >\r\nFrom: a@example.com\r\nReturn-Receipt-To: a@example.com\r\n",
       "the message is a delivery report (Return-Path: <>)", "a@example.com"},
      {"Return-Path: <a@example.com>\r\nFrom: a@example.com\r\nReturn-Receipt-To: "
       "a@example.com\r\n",
       "", "a@example.com"},
  };
  for (bool mime : {false, true}) {
    MimeEnabled = mime;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mime ? "MIME: " : "lines: ") + c.header);
      const size_t before = server.Messages().size();
      const std::string logBefore = dir.ReadFile("KESTRO.LOG");
      dir.WriteFile("in.eml", c.header + "Subject: s\r\n\r\nBody\r\n");
      ASSERT_TRUE(ConvertMessage("in.eml", user));
      const std::vector<ReceivedMail> mails = server.Messages();
      const std::string log = dir.ReadFile("KESTRO.LOG").substr(logBefore.size());
      if (c.refusal.empty()) {
        ASSERT_EQ(before + 1, mails.size());
        EXPECT_EQ(std::vector<std::string>{c.to}, mails.back().RcptTo);
        EXPECT_EQ(std::string::npos, log.find("WARNING"));
      } else {
        EXPECT_EQ(before, mails.size());
        const std::string line =
            "WARNING: Receipt to <" + c.to + "> not sent: " + c.refusal + "\r\n";
        EXPECT_NE(std::string::npos, log.find(line)) << log;
        EXPECT_EQ(log.find("WARNING"), log.rfind("WARNING")) << "one line per receipt";
        EXPECT_EQ(std::string::npos, log.find("Sending Receipt"));
      }
    }
  }
  EXPECT_FALSE(dir.Exists("KESTRO.ADR"));
  EXPECT_FALSE(dir.Exists("KESTRO.RR$"));
}

// A user with a Charset gets receipts as the rest of that user's mail: UTF-8,
// declared; 7-bit for a server that takes no 8-bit text.
TEST_F(SendReceiptTest, ReceiptOfAUserWithACharsetIsDeclaredUtf8) {
  user.Charset = charset::FindFidoCharset("CP866");
  user.Name = "\x88\xA2\xA0\xAD \x8F\xA5\xE2\xE0\xAE\xA2";  // "Иван Петров" in CP866
  SmtpServerOptions no8bit;
  no8bit.NoEightBitMime = true;
  struct Case {
    const char* name;
    int octet;
    SmtpServerOptions options;
    std::string templateText;  // empty: the built-in text
    std::string want;          // the text Python decodes, line ends "\n"
    std::string encoding;
  };
  const std::vector<Case> cases = {
      {"built-in text",
       2,
       {},
       "",
       "Your message to Иван Петров <john@example.org> has been\n",
       "8bit"},
      {"template in the user's set",
       3,
       {},
       "\x8F\xE0\xA8\xA2\xA5\xE2, $RNAME!\r\n",
       "Привет, Иван Петров!\n",
       "8bit"},
      {"template in UTF-8", 4, {}, "«Привет», $RNAME!\r\n", "«Привет», Иван Петров!\n", "8bit"},
      {"server without 8BITMIME", 5, no8bit, "",
       "Your message to Иван Петров <john@example.org> has been\n", "quoted-printable"},
      {"plain ASCII", 6, {}, "Got it, $REMAIL.\r\n", "Got it, john@example.org.\n", "7bit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    class SmtpServer server(0, On(c.octet, c.options));
    ::SmtpServer = server.Address();  // the setting, not the test server class
    ReceiptFile = c.templateText.empty() ? "" : "rrq.txt";
    dir.WriteFile("rrq.txt", c.templateText);
    SendReceipt("sender@example.com", user, ids);
    const std::vector<ReceivedMail> mails = server.Messages();
    ASSERT_EQ(1u, mails.size());
    EXPECT_EQ(c.encoding == "8bit" ? "BODY=8BITMIME" : "", mails[0].MailOptions);
    EXPECT_EQ("utf-8 " + c.encoding + " auto-replied True 0\n" + c.want,
              PythonOnMail(mails[0].Data,
                           "m = email.message_from_bytes(open('mail.eml','rb').read(), "
                           "policy=email.policy.default)\n"
                           "print(m.get_content_charset(), m['Content-Transfer-Encoding'], "
                           "m['Auto-Submitted'], bool(m['Message-ID']), len(m.defects))\n"
                           "print(m.get_content().replace('\\r\\n', '\\n').split('\\n')[0])\n"));
    EXPECT_FALSE(dir.Exists("KESTRO.RR7"));
  }
}

}  // namespace
