// The gateway beside a real FidoNet tosser (Debian's crashmail) that shares the
// node's netmail directory: netmail that crashmail tosses in from a packet is
// gated to a real SMTP server, and netmail that the gateway writes from a user's
// mailbox is scanned, packed and read back on the user's own system by
// crashmail again.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/Crashmail.h"
#include "support/InboundNetmail.h"
#include "support/NodeDir.h"
#include "support/RunKestro.h"
#include "support/SmtpServer.h"

namespace {

namespace fs = std::filesystem;

// SMTP servers of this file live on 127.0.0.110 to 127.0.0.129.
constexpr int kSmtpTossedNetmail = 110;  // up to 113, one per row
constexpr int kSmtpSentMark = 115;
// The Internet-to-FidoNet tests mail nothing; their gateway names a server
// that is never contacted.
const char* const kUnusedSmtp = "127.0.0.117";

const char* const kGatewayAddress = "2:5020/1";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string GatewayIni(const std::string& smtp) {
  return "[General]\r\n"
         "Address=2:5020/1\r\n"
         "NetmailPath=netmail\r\n"
         "SMTP=" +
         smtp +
         "\r\n"
         "Users=2\r\n"
         "\r\n"
         "[User 1]\r\n"
         "Name=Ivan Petrov\r\n"
         "Address=7\r\n"
         "eMail=ivan@example.com\r\n"
         "Home=home/ivan\r\n"
         "\r\n"
         "[User 2]\r\n"
         "Name=Olga Point\r\n"
         "Address=2:5020/1.3\r\n"
         "eMail=olga@example.net\r\n"
         "Home=home/olga\r\n";
}

void ClearSentMark(const std::string& path) {
  std::string bytes = ReadWholeFile(path);
  ASSERT_GE(bytes.size(), static_cast<size_t>(kMsgHeaderSize));
  bytes[186] = static_cast<char>(static_cast<unsigned char>(bytes[186]) & ~kAttrSent);
  WriteWholeFile(path, bytes);
}

// The Date line of a stored date in this century: "15 Dec 26  12:19:47" reads
// "15 Dec 2026 12:19:47".
// The stored date ("16 Dec 26  06:38:52") as Python's parsedate shows the
// Date line made from it, and whether that line has its zone.
std::string DateLineOf(const std::string& storedDate) {
  static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const int month = static_cast<int>(kMonths.find(storedDate.substr(3, 3)) / 3 + 1);
  auto number = [&storedDate](size_t at) {
    return std::to_string(std::stoi(storedDate.substr(at, 2)));
  };
  return "(20" + storedDate.substr(7, 2) + ", " + std::to_string(month) + ", " + number(0) + ", " +
         number(11) + ", " + number(14) + ", " + number(17) + ") zone=True";
}

std::string AddressOf(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
  return std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node) + "." +
         std::to_string(point);
}

// ---------------------------------------------------------------------------
// FidoNet to Internet: crashwrite makes the packet, crashmail tosses it into the
// gateway's netmail directory, the gateway delivers it.

struct TossedCase {
  std::string Name;
  CrashNetmail Message;
  std::string MailFrom;  // the configured user's eMail
  std::string FromLine;  // the From header as received
  std::vector<std::string> RcptTo;
  std::string Body;  // the payload as received
};

TEST(Interop, NetmailTossedByCrashmailReachesTheInternet) {
  const std::vector<TossedCase> cases = {
      {"node user to an Internet address",
       {"Ivan Petrov", "2:5020/7", "user@example.org", kGatewayAddress, "Test subject",
        "Hello from Fido\nSecond line\n"},
       "ivan@example.com",
       "\"Ivan Petrov\" <ivan@example.com>",
       {"user@example.org"},
       "Hello from Fido\r\nSecond line\r\n"},
      {"point user to UUCP with a TO: line",
       {"Olga Point", "2:5020/1.3", "UUCP", kGatewayAddress, "Via UUCP",
        "To: Friend <friend@example.net>, other@example.net\nfrom a point\n\nbye\n"},
       "olga@example.net",
       "\"Olga Point\" <olga@example.net>",
       {"friend@example.net", "other@example.net"},
       "from a point\r\n\r\nbye\r\n"},
      {"user signing with the Internet address from elsewhere",
       {"ivan@example.com", "2:5030/44", "Other.User@Example.ORG", kGatewayAddress,
        "Signed with e-mail", "Sent from another node\n"},
       "ivan@example.com",
       "\"Ivan Petrov\" <ivan@example.com>",
       {"Other.User@Example.ORG"},
       "Sent from another node\r\n"},
  };
  int octet = kSmtpTossedNetmail;
  for (const TossedCase& c : cases) {
    SCOPED_TRACE(c.Name);
    NodeDir node;
    node.MakeDir("netmail");
    SmtpServer server(octet++);
    node.WriteFile("KESTRO.INI", GatewayIni(server.Address()));
    CrashmailNode fido(kGatewayAddress, node.Path() + "/netmail");

    RunResult write = fido.Write(c.Message);
    ASSERT_EQ(0, write.ExitCode) << write.Output;
    RunResult toss = fido.Toss();
    ASSERT_EQ(0, toss.ExitCode) << toss.Output;
    std::vector<std::string> files = StoredMessageFiles(fido.NetmailDir());
    ASSERT_EQ(1u, files.size()) << toss.Output << fido.Log();
    const std::string path = fido.NetmailDir() + "/" + files[0];
    StoredMessage tossed = ReadStoredMessage(path);
    ASSERT_EQ(c.Message.ToName, tossed.Header.toUserName);
    ASSERT_TRUE(tossed.Header.Attribute & kAttrSent)
        << "crashmail marks what it stores as sent, so that it never exports it again";

    // The gateway leaves netmail with that mark alone (see
    // SentMarkOfCrashmailKeepsNetmailFromTheGateway); what is checked here is
    // that everything else crashmail writes is read right.
    ASSERT_NO_FATAL_FAILURE(ClearSentMark(path));
    RunResult run = RunKestro(node.Path());
    EXPECT_EQ(0, run.ExitCode) << run.Output;
    EXPECT_TRUE(
        Contains(run.Output, "Sending message from " + c.MailFrom + " to " + c.Message.ToName))
        << run.Output;

    std::vector<ReceivedMail> mails = server.Messages();
    ASSERT_EQ(1u, mails.size()) << run.Output;
    EXPECT_EQ(c.MailFrom, mails[0].MailFrom);
    EXPECT_EQ(c.RcptTo, mails[0].RcptTo);
    std::string parsed =
        PythonOnMail(mails[0].Data,
                     "import email.utils\n"
                     "for h in ('From','Reply-To','Subject','Date','X-Mailer'):\n"
                     "    d = email.utils.parsedate_tz(msg[h]) if h == 'Date' else 0\n"
                     "    print(h + ': ' + (str(d[:6]) + ' zone=' + str(d[9] is not None) "
                     "if d else str(msg[h])))\n"
                     "print(repr(msg.get_payload()))");
    std::string want =
        "From: " + c.FromLine + "\nReply-To: " + c.FromLine + "\nSubject: " + c.Message.Subject +
        "\nDate: " + DateLineOf(tossed.Header.DateTime) + "\nX-Mailer: Kestro (v1.4)\n";
    EXPECT_EQ(want, parsed.substr(0, want.size())) << parsed;
    std::string body = parsed.substr(std::min(want.size(), parsed.size()));
    // Python shows the payload with its CR LF line ends as \r\n.
    std::string wantBody = "'";
    for (char ch : c.Body)
      wantBody += ch == '\r' ? std::string("\\r") : ch == '\n' ? "\\n" : std::string(1, ch);
    // The empty line before the end-of-text dot ends the body.
    EXPECT_EQ(wantBody + "\\r\\n'\n", body)
        << "the kludges crashmail wrote must not reach the mail\n"
        << mails[0].Data;
    EXPECT_FALSE(fs::exists(path)) << "a delivered netmail is deleted";
  }
}

TEST(Interop, SentMarkOfCrashmailKeepsNetmailFromTheGateway) {
  NodeDir node;
  node.MakeDir("netmail");
  SmtpServer server(kSmtpSentMark);
  node.WriteFile("KESTRO.INI", GatewayIni(server.Address()));
  CrashmailNode fido(kGatewayAddress, node.Path() + "/netmail");
  ASSERT_EQ(0, fido.Write({"Ivan Petrov", "2:5020/7", "user@example.org", kGatewayAddress, "Marked",
                           "text\n"})
                   .ExitCode);
  ASSERT_EQ(0, fido.Toss().ExitCode);
  std::vector<std::string> files = StoredMessageFiles(fido.NetmailDir());
  ASSERT_EQ(1u, files.size()) << fido.Log();
  const std::string path = fido.NetmailDir() + "/" + files[0];
  const std::string before = ReadWholeFile(path);

  RunResult run = RunKestro(node.Path());
  EXPECT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_TRUE(server.Messages().empty())
      << "netmail marked Sent is never for the gateway, whoever marked it";
  EXPECT_EQ(before, ReadWholeFile(path)) << "and it is left as it was";
  EXPECT_FALSE(Contains(run.Output, "Sending message")) << run.Output;
}

// ---------------------------------------------------------------------------
// Internet to FidoNet: the gateway writes the netmail from a user's mailbox,
// crashmail scans and packs it, and the user's own crashmail tosses the packet.

// A node where crashmail has been at work: it tossed a netmail from `userAka`
// for the sysop (2.msg) and keeps its high-water mark in 1.msg.
void CrashmailHasBeenAtWork(const CrashmailNode& fido, const std::string& userAka) {
  ASSERT_EQ(0, fido.Write({"Ivan Petrov", userAka, "Test Sysop", kGatewayAddress, "Hello",
                           "for the sysop\n"})
                   .ExitCode);
  ASSERT_EQ(0, fido.Toss().ExitCode);
  ASSERT_EQ(0, fido.Scan().ExitCode);
  ASSERT_EQ((std::vector<std::string>{"1.msg", "2.msg"}), StoredMessageFiles(fido.NetmailDir()))
      << fido.Log();
}

// The user's own system at `userAka`: its crashmail tosses what `fido` packed
// for it. The netmails it stored, in order; its output and log in `log`.
std::vector<StoredMessage> TossedAtTheUser(const CrashmailNode& fido, const std::string& userAka,
                                           std::string& log) {
  char farNetmail[] = "/tmp/kestro-far-netmail-XXXXXX";
  if (!mkdtemp(farNetmail)) throw std::runtime_error("mkdtemp failed");
  std::vector<StoredMessage> messages;
  {
    CrashmailNode far(userAka, farNetmail);
    int packets = fido.DeliverTo(far);
    RunResult toss = far.Toss();
    log = std::to_string(packets) + " packets\n" + toss.Output + far.Log();
    for (const std::string& name : StoredMessageFiles(farNetmail))
      messages.push_back(ReadStoredMessage(std::string(farNetmail) + "/" + name));
  }
  std::error_code ignored;
  fs::remove_all(farNetmail, ignored);
  return messages;
}

std::string InternetMail(const std::string& from, const std::string& subject) {
  return "From: " + from + "\r\nSubject: " + subject + "\r\n\r\n" + subject + " text\r\n";
}

struct ScannedCase {
  std::string Name;
  std::string Home;      // the user's mailbox
  std::string UserAka;   // the user's system
  std::string Packet;    // where crashmail puts it in the outbound
  std::string ListedAs;  // the destination as crashlistout shows it
  std::string ToName;
  std::string Topt;    // the TOPT kludge value, "" when none
  bool AllowKillSent;  // crashmail may delete what it has sent when asked to
};

// `runGateway` runs a build of the gateway in a node directory: the Linux
// build, or the Windows build under Wine, whose netmail must do as well.
void GatewayNetmailIsPackedAndReadBackByCrashmail(
    const std::function<RunResult(const std::string&)>& runGateway) {
  const std::vector<ScannedCase> cases = {
      {"node user", "home/ivan", "2:5020/7", "139c0007.out", "2:5020/7", "Ivan Petrov", "", false},
      {"point user, killed when sent", "home/olga", "2:5020/1.3", "139c0001.pnt/00000003.out",
       "2:5020/1.3", "Olga Point", "3", true},
  };
  const std::string internetMail =
      "Return-Path: <john@example.com>\r\n"
      "From: John Smith <john@example.com>\r\n"
      "To: someone@example.com\r\n"
      "Date: Tue, 1 Dec 2026 09:05:07 +0100\r\n"
      "Subject: Hello from the Internet\r\n"
      "Message-ID: <1@example.com>\r\n"
      "\r\n"
      "First line of the body\r\n"
      "\r\n"
      "Last line\r\n";
  for (const ScannedCase& c : cases) {
    SCOPED_TRACE(c.Name);
    NodeDir node;
    node.MakeDir("netmail");
    node.WriteFile("KESTRO.INI", GatewayIni(kUnusedSmtp));
    std::vector<std::string> extra{"MSG_HIGHWATER"};
    if (c.AllowKillSent) extra.push_back("ALLOWKILLSENT");
    CrashmailNode fido(kGatewayAddress, node.Path() + "/netmail", extra);
    ASSERT_NO_FATAL_FAILURE(CrashmailHasBeenAtWork(fido, c.UserAka));

    node.WriteFile(c.Home + "/1.eml", internetMail);
    node.WriteFile(c.Home + "/mailbox.idx", MailboxIndex({c.Home + "/1.eml"}));
    RunResult run = runGateway(node.Path());
    EXPECT_EQ(0, run.ExitCode) << run.Output;
    std::vector<std::string> files = StoredMessageFiles(fido.NetmailDir());
    ASSERT_EQ(3u, files.size()) << run.Output;
    EXPECT_EQ("3.msg", files[2]) << "numbered above the tossed netmail, in lower case, "
                                    "which is all that crashmail exports";
    const std::string path = fido.NetmailDir() + "/" + files[2];
    const std::string written = ReadWholeFile(path);
    StoredMessage ours = ReadStoredMessage(path);
    ASSERT_EQ(c.ToName, ours.Header.toUserName);

    RunResult scan = fido.Scan();
    ASSERT_EQ(0, scan.ExitCode) << scan.Output;
    EXPECT_EQ(std::vector<std::string>{c.Packet}, fido.OutboundPackets())
        << scan.Output << fido.Log();
    RunResult list = fido.ListOutbound();
    EXPECT_TRUE(Contains(list.Output, c.ListedAs)) << list.Output;
    if (c.AllowKillSent) {
      EXPECT_FALSE(fs::exists(path)) << "the gateway's netmail carries KillSent";
    } else {
      std::string marked = ReadWholeFile(path);
      ASSERT_EQ(written.size(), marked.size());
      EXPECT_TRUE(ReadStoredMessage(path).Header.Attribute & kAttrSent);
      marked[186] = written[186];
      EXPECT_EQ(written, marked) << "crashmail only sets the Sent mark";
    }

    std::string farLog;
    std::vector<StoredMessage> received = TossedAtTheUser(fido, c.UserAka, farLog);
    ASSERT_EQ(1u, received.size()) << farLog;
    const StoredMessage& theirs = received[0];

    const MsgHeader& h = theirs.Header;
    EXPECT_EQ("john@example.com", h.fromUserName);
    EXPECT_EQ(c.ToName, h.toUserName);
    EXPECT_EQ("Hello from the Internet", h.subject);
    EXPECT_EQ("01 Dec 26  09:05:07", h.DateTime) << "the sender's own date words";
    EXPECT_EQ(ours.Header.DateTime, h.DateTime);
    EXPECT_EQ("2:5020/1.0", AddressOf(h.origZone, h.origNet, h.origNode, h.origPoint));
    EXPECT_EQ(c.UserAka + (c.Topt.empty() ? ".0" : ""),
              AddressOf(h.destZone, h.destNet, h.destNode, h.destPoint));
    EXPECT_EQ(kAttrSent, h.Attribute)
        << "Local and KillSent stay on the gateway's side; crashmail marks what it stores";

    const std::string userNode = c.UserAka.substr(0, c.UserAka.find('.'));
    EXPECT_EQ(userNode + " 2:5020/1", theirs.Kludge("INTL"));
    std::string msgid = theirs.Kludge("MSGID:");
    EXPECT_EQ(17u, msgid.size()) << msgid;
    EXPECT_EQ(0u, msgid.find("2:5020/1 ")) << msgid;
    EXPECT_EQ(c.Topt, theirs.Kludge("TOPT"));
    EXPECT_EQ("", theirs.Kludge("FMPT")) << "the gateway is a node, not a point";
    EXPECT_EQ("john@example.com", theirs.Kludge("REPLYADDR:"));
    EXPECT_EQ("UUCP", theirs.Kludge("REPLY-TO:"));

    const std::vector<std::string> wantBody = {
        "@FROM: John Smith <john@example.com>",
        "@DATE: Tue, 1 Dec 2026 09:05:07 +0100",
        "@TO: " + c.ToName + "<" + (c.Topt.empty() ? "ivan@example.com" : "olga@example.net") + ">",
        "",
        "First line of the body",
        "",
        "Last line",
        "",  // the mail's final line end gives an empty last line
        "---"};
    EXPECT_EQ(wantBody, ours.Body());
    // Crashmail adds its Via line after the text; it reads the LF of our CR LF
    // line ends as a line of its own, so one empty line stands before it.
    std::vector<std::string> farBody = theirs.Body();
    while (!farBody.empty() && farBody.back().empty()) farBody.pop_back();
    EXPECT_EQ(wantBody, farBody);
    std::vector<std::string> farKludges = theirs.Kludges();
    EXPECT_EQ(ours.Kludges().size() + 1, farKludges.size());
    EXPECT_EQ(0u, farKludges.back().find("Via 2:5020/1 ")) << farKludges.back();
  }
}

TEST(Interop, NetmailWrittenByTheGatewayIsPackedAndReadBackByCrashmail) {
  GatewayNetmailIsPackedAndReadBackByCrashmail(
      [](const std::string& directory) { return RunKestro(directory); });
}

TEST(Interop, NetmailWrittenByTheWindowsBuildIsPackedAndReadBackByCrashmail) {
  const std::string missing = WindowsKestroMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  GatewayNetmailIsPackedAndReadBackByCrashmail(
      [](const std::string& directory) { return RunWindowsKestro(directory); });
}

TEST(Interop, MailsOfOneRunArriveAsNetmailsInTheirOrder) {
  NodeDir node;
  node.MakeDir("netmail");
  node.WriteFile("KESTRO.INI", GatewayIni(kUnusedSmtp));
  CrashmailNode fido(kGatewayAddress, node.Path() + "/netmail", {"MSG_HIGHWATER"});
  ASSERT_NO_FATAL_FAILURE(CrashmailHasBeenAtWork(fido, "2:5020/7"));
  node.WriteFile("home/ivan/a.eml", InternetMail("first@example.com", "First"));
  node.WriteFile("home/ivan/b.eml", InternetMail("Second <second@example.com>", "Second"));
  node.WriteFile("home/ivan/mailbox.idx", MailboxIndex({"home/ivan/a.eml", "home/ivan/b.eml"}));
  RunResult run = RunKestro(node.Path());
  EXPECT_EQ(0, run.ExitCode) << run.Output;
  ASSERT_EQ((std::vector<std::string>{"1.msg", "2.msg", "3.msg", "4.msg"}),
            StoredMessageFiles(fido.NetmailDir()))
      << run.Output;

  RunResult scan = fido.Scan();
  ASSERT_EQ(0, scan.ExitCode) << scan.Output;
  EXPECT_TRUE(Contains(fido.Log(), "2 messages exported")) << fido.Log();
  std::string farLog;
  std::vector<StoredMessage> received = TossedAtTheUser(fido, "2:5020/7", farLog);
  ASSERT_EQ(2u, received.size()) << farLog;
  EXPECT_EQ("first@example.com", received[0].Header.fromUserName);
  EXPECT_EQ("First", received[0].Header.subject);
  EXPECT_EQ("second@example.com", received[1].Header.fromUserName);
  EXPECT_EQ("Second", received[1].Header.subject);
}

// Crashmail (like other tossers) keeps its high-water mark in 1.msg: it never
// exports that file and overwrites it with the mark when it exports the next
// one. The gateway leaves 1.msg to the tosser, so none of its mail is lost so.
TEST(Interop, FirstNetmailInAnEmptyDirectorySurvivesTheHighWaterMark) {
  NodeDir node;
  node.MakeDir("netmail");
  node.WriteFile("KESTRO.INI", GatewayIni(kUnusedSmtp));
  CrashmailNode fido(kGatewayAddress, node.Path() + "/netmail", {"MSG_HIGHWATER"});
  node.WriteFile("home/ivan/a.eml", InternetMail("first@example.com", "First"));
  node.WriteFile("home/ivan/b.eml", InternetMail("second@example.com", "Second"));
  node.WriteFile("home/ivan/mailbox.idx", MailboxIndex({"home/ivan/a.eml", "home/ivan/b.eml"}));
  RunResult run = RunKestro(node.Path());
  EXPECT_EQ(0, run.ExitCode) << run.Output;

  RunResult scan = fido.Scan();
  ASSERT_EQ(0, scan.ExitCode) << scan.Output;
  std::string farLog;
  std::vector<StoredMessage> received = TossedAtTheUser(fido, "2:5020/7", farLog);
  ASSERT_EQ(2u, received.size()) << farLog << fido.Log();
  EXPECT_EQ("First", received[0].Header.subject);
  EXPECT_EQ("Second", received[1].Header.subject);
}

// The date a gateway netmail carries, as the user's own crashmail stores it in
// a JAM netmail base: an Internet mail with `dateHeader` goes through the
// gateway, the node's crashmail and the user's. 0 when nothing arrived.
uint32_t DateAtTheUsersJamBase(const std::string& dateHeader, std::string& log) {
  NodeDir node;
  node.MakeDir("netmail");
  node.WriteFile("KESTRO.INI", GatewayIni(kUnusedSmtp));
  CrashmailNode fido(kGatewayAddress, node.Path() + "/netmail", {"MSG_HIGHWATER"});
  CrashmailHasBeenAtWork(fido, "2:5020/7");
  node.WriteFile("home/ivan/a.eml", "From: john@example.com\r\nDate: " + dateHeader +
                                        "\r\nSubject: dated\r\n\r\nx\r\n");
  node.WriteFile("home/ivan/mailbox.idx", MailboxIndex({"home/ivan/a.eml"}));
  RunResult run = RunKestro(node.Path());
  RunResult scan = fido.Scan();
  log = run.Output + scan.Output;
  char farNetmail[] = "/tmp/kestro-far-netmail-XXXXXX";
  if (!mkdtemp(farNetmail)) throw std::runtime_error("mkdtemp failed");
  std::vector<uint32_t> dates;
  {
    CrashmailNode far = CrashmailNode::WithJamNetmail("2:5020/7", farNetmail);
    fido.DeliverTo(far);
    RunResult toss = far.Toss();
    log += toss.Output + far.Log();
    dates = JamDatesWritten(std::string(farNetmail) + "/netmail");
  }
  std::error_code ignored;
  fs::remove_all(farNetmail, ignored);
  return dates.size() == 1 ? dates[0] : 0;
}

// 1 December 2026 at 09:05:07 and 15 December 2026 at 10:20:30, as JAM keeps
// them (local time counted as if it were UTC).
constexpr uint32_t kFirstOfDecember = 1796115907;
constexpr uint32_t kFifteenthOfDecember = 1797330030;

TEST(Interop, SendersDateReachesAJamNetmailBase) {
  std::string log;
  EXPECT_EQ(kFifteenthOfDecember, DateAtTheUsersJamBase("Tue, 15 Dec 2026 10:20:30 +0100", log))
      << log;
}

// A one-digit day or hour of the Internet date is stored with two digits
// ("01 Dec 26  09:05:07"): FidoNet software reads that field by position, and
// crashmail takes "1 Dec 26  9:05:07" for the time of tossing.
TEST(Interop, OneDigitDayOfTheSendersDateReachesAJamNetmailBase) {
  std::string log;
  EXPECT_EQ(kFirstOfDecember, DateAtTheUsersJamBase("Tue, 1 Dec 2026 9:05:07 +0100", log)) << log;
}

}  // namespace
