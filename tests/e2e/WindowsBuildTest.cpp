// The Windows build (kestro.exe, cross-built into build-win/) run under Wine
// as a sysop on Windows would run it, against the same real servers as the
// Linux build, and compared with the Linux build where both must agree byte
// for byte. Skipped, saying why, when there is no Windows build or no Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/DovecotServer.h"
#include "support/InboundNetmail.h"
#include "support/NodeDir.h"
#include "support/OutboundNetmail.h"
#include "support/RunKestro.h"
#include "support/SmtpServer.h"
#include "support/TestCa.h"

namespace fs = std::filesystem;

namespace {

// The fixture turns each test into a skip when the Windows build cannot run here, and otherwise
// gives it two helpers: one to run that build in a node directory, one to bring its console text
// to the Linux form. The tests then follow one pattern: start a server or fill a mailbox, write
// KESTRO.INI, run the gateway to its end, and check what the server received, what the directory
// holds and what the console said.
class WindowsBuild : public testing::Test {
 protected:
  void SetUp() override {
    // An empty string means that nothing is missing; other text is the reason shown for the skip.
    // A skip raised in SetUp keeps the test body from running, so the tests need no check of their
    // own.
    const std::string missing = WindowsKestroMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

  // The arguments are one string here, while RunKestro takes a list. The empty default gives the
  // plain scan run.
  static RunResult RunWindows(const std::string& directory, const std::string& arguments = "") {
    return RunWindowsKestro(directory, arguments);
  }

  // Console output with LF line ends, as the Linux build writes it; a CR of
  // its own (the progress counters) stays.
  static std::string WithLf(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      // Only a CR directly before an LF is dropped: "a\r\nb\rc" becomes "a\nb\rc". The bound on i
      // + 1 comes first, so a CR at the very end is kept and nothing is read past the text.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      out += text[i];
    }
    return out;
  }
};

// The last field holds extra INI lines for the user. It is empty here; the StartTLS test fills its
// own with the SMTP login.
const OutboundUser kJohn{"John Doe", "2:5020/100", "john@example.org", ""};

TEST_F(WindowsBuild, ScanModeDeliversANetmailToARealSmtpServer) {
  SmtpServer server(152);
  NodeDir dir;
  dir.WriteFile("KESTRO.INI", OutboundIni("127.0.0.152", {kJohn}));
  dir.WriteFile("netmail/5.msg",
                NetmailBytes(OutboundHeader("John Doe", "friend@example.net"), "Hello\r"));
  RunResult run = RunWindows(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  // The raw output is searched, not the WithLf form, so the CR LF at the end of the line is part
  // of what is checked.
  EXPECT_NE(std::string::npos, run.Output.find("Sending message from john@example.org to "
                                               "friend@example.net\r\n"))
      << run.Output;
  const std::vector<ReceivedMail> mails = server.Messages();
  // This must stop the test on failure, since mails[0] is read next and an empty vector has no
  // such element.
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ(std::vector<std::string>{"friend@example.net"}, mails[0].RcptTo);
  // The netmail ends its line with a lone CR; in the mail the same line has to end with CR LF.
  EXPECT_NE(std::string::npos, mails[0].Data.find("Hello\r\n"));
  EXPECT_FALSE(dir.Exists("netmail/5.msg"));
  // The log is a text file of the gateway's own: CR LF on every platform.
  EXPECT_NE(std::string::npos, dir.ReadFile("KESTRO.LOG").find("friend@example.net\r\n"));
}

// Certificates for the TLS runs: RSA, as Wine refuses some valid ECDSA
// signatures (see TestCa.h).
const TestCa& WineCa() {
  // Built on the first call and then shared by the TLS tests, so a run that skips them makes no
  // keys. The two addresses are those of the SMTP server on 155 and the Dovecot on 156. The INI
  // files name the servers by address, so a TLS test on another address needs it added here.
  static const TestCa ca("mail.kestro.test", {"127.0.0.155", "127.0.0.156"}, KeyType::Rsa);
  return ca;
}

TEST_F(WindowsBuild, ScanModeDeliversOverStartTls) {
  // One variable serves the server's account, the INI and the searches at the end, so the text
  // looked for in the log is surely the one that was used.
  const std::string password = "john-Secret-15";
  SmtpServerOptions options;
  options.TlsCert = WineCa().Server.Cert;
  options.TlsKey = WineCa().Server.Key;
  options.AuthUser = "john";
  options.AuthPassword = password;
  SmtpServer server(155, options);
  NodeDir dir;
  const OutboundUser john{
      "John Doe", "2:5020/100", "john@example.org",
      "SMTP Security=StartTLS\r\nSMTP User=john\r\nSMTP Password=" + password + "\r\n"};
  // The gateway opens the CA file as a Windows program, so the path goes through WinePath first.
  dir.WriteFile("KESTRO.INI", OutboundIni("127.0.0.155", {john},
                                          "TLS CA File=" + WinePath(WineCa().CaFile()) + "\r\n"));
  dir.WriteFile("netmail/5.msg",
                NetmailBytes(OutboundHeader("John Doe", "friend@example.net"), "Over TLS\r"));
  RunResult run = RunWindows(dir.Path());
  // Read before the first assertion, so that the failure messages below can show the log.
  const std::string log = dir.ReadFile("KESTRO.LOG");
  ASSERT_EQ(0, run.ExitCode) << run.Output << log;
  const std::vector<ReceivedMail> mails = server.Messages();
  ASSERT_EQ(1u, mails.size()) << log;
  EXPECT_NE(std::string::npos, mails[0].Data.find("Over TLS\r\n"));
  // The whole login record is compared, not searched: a second attempt, or one made before TLS was
  // up, would change the text and fail the test.
  EXPECT_EQ("PLAIN ok tls\n", server.Logins());
  EXPECT_FALSE(dir.Exists("netmail/5.msg"));
  EXPECT_EQ(std::string::npos, log.find(password)) << log;
  EXPECT_EQ(std::string::npos, run.Output.find(password)) << run.Output;
}

TEST_F(WindowsBuild, PopRunFetchesFromARealDovecot) {
  DovecotServer server(153, {{"alice", "alice-pass-1"}});
  server.Deliver("alice",
                 "From: bob@example.com\r\nTo: alice@example.org\r\nSubject: for alice\r\n"
                 "Date: Tue, 15 Dec 2026 11:00:00 +0100\r\n\r\nHi Alice\r\n");
  NodeDir dir;
  // No netmail file is written beforehand in this test, so the directory has to be made
  // explicitly.
  dir.MakeDir("netmail");
  dir.WriteFile("KESTRO.INI",
                "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.1\r\n"
                "Users=1\r\n[User 1]\r\nName=Alice Keep\r\nAddress=100\r\n"
                "eMail=alice@example.org\r\nPOP=alice@127.0.0.153\r\nPOP "
                "Password=alice-pass-1\r\nPOP Lastread=0\r\n"
                "[XLT]\r\nCount=0\r\n");
  RunResult run = RunWindows(dir.Path(), "POP");
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_NE(std::string::npos, run.Output.find("1 new messages for Alice Keep\r\n")) << run.Output;
  const std::vector<std::string> names = NetmailNames(dir.Path() + "/netmail");
  // The name of the new netmail is not fixed by the test, so it is taken from the listing, which
  // must hold exactly one entry.
  ASSERT_EQ(1u, names.size());
  StoredNetmail mail = ReadNetmail(dir.Path() + "/netmail/" + names[0]);
  EXPECT_EQ("Alice Keep", mail.Header.toUserName);
  EXPECT_EQ("for alice", mail.Header.subject);
  EXPECT_NE(std::string::npos, mail.Text.find("Hi Alice\r\n"));
}

// Both ways into TLS for POP3: implicit on 995 and STLS on 110, against a
// Dovecot that takes no login in the clear.
TEST_F(WindowsBuild, PopRunOverTlsAndStls) {
  DovecotOptions options;
  options.Address = "127.0.0.156";
  options.TlsPort = 995;
  options.Cert = WineCa().Server.Cert;
  options.Key = WineCa().Server.Key;
  DovecotServer server(options, {{"alice", "alice-pass-1"}, {"bob", "bob-pass-2"}});
  server.Deliver("alice", "From: bob@example.com\r\nSubject: over tls\r\n\r\nHi Alice\r\n");
  server.Deliver("bob", "From: alice@example.com\r\nSubject: over stls\r\n\r\nHi Bob\r\n");
  NodeDir dir;
  dir.MakeDir("netmail");
  // The two users differ in two ways. Alice's POP line names no port and uses TLS from the start,
  // Bob's names port 110 and switches with STLS. Alice has Lastread 0 and Bob -1, which decides
  // whether the mail stays on the server, as the message counts below check.
  dir.WriteFile("KESTRO.INI",
                "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.1\r\n"
                "TLS CA File=" +
                    WinePath(WineCa().CaFile()) +
                    "\r\nUsers=2\r\n"
                    "[User 1]\r\nName=Alice Keep\r\nAddress=100\r\neMail=alice@example.org\r\n"
                    "POP=alice@127.0.0.156\r\nPOP Password=alice-pass-1\r\nPOP Lastread=0\r\n"
                    "POP Security=TLS\r\n"
                    "[User 2]\r\nName=Bob Delete\r\nAddress=200\r\neMail=bob@example.org\r\n"
                    "POP=bob@127.0.0.156:110\r\nPOP Password=bob-pass-2\r\nPOP Lastread=-1\r\n"
                    "POP Security=STLS\r\n"
                    "[XLT]\r\nCount=0\r\n");
  RunResult run = RunWindows(dir.Path(), "POP");
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_NE(std::string::npos, run.Output.find("1 new messages for Alice Keep\r\n")) << run.Output;
  EXPECT_NE(std::string::npos, run.Output.find("1 new messages for Bob Delete\r\n")) << run.Output;
  std::vector<std::string> subjects;
  for (const std::string& name : NetmailNames(dir.Path() + "/netmail")) {
    subjects.push_back(ReadNetmail(dir.Path() + "/netmail/" + name).Header.subject);
  }
  // Which user's netmail is listed first does not matter here. Sorted, "over stls" comes before
  // "over tls", as 's' is less than 't'.
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ((std::vector<std::string>{"over stls", "over tls"}), subjects);
  // With Lastread 0 Alice's message is still on the server after the run; with -1 Bob's is gone.
  EXPECT_EQ(1, server.MessageCount("alice"));
  EXPECT_EQ(0, server.MessageCount("bob"));
  for (const char* password : {"alice-pass-1", "bob-pass-2"}) {
    EXPECT_EQ(std::string::npos, run.Output.find(password)) << password;
    EXPECT_EQ(std::string::npos, dir.ReadFile("KESTRO.LOG").find(password)) << password;
  }
}

// The same node twice, one scanned by each build: the netmail written must be
// the same bytes. The message ids count on from a stored serial far above the
// clock, so that both runs number alike.
TEST_F(WindowsBuild, MailboxScanWritesTheSameNetmailAsTheLinuxBuild) {
  // The first mail is plain. The second takes the decoding paths: a sender name in parentheses, a
  // subject in KOI8-R as an encoded word, and a quoted-printable body where "=" at a line end
  // joins two lines and =C3=A9 is one UTF-8 letter.
  const std::vector<std::pair<std::string, std::string>> mails = {
      {"1.eml",
       "From: \"Alice\" <alice@example.com>\r\nSubject: Lunch\r\n"
       "Date: Tue, 15 Dec 2026 11:00:00 +0100\r\n\r\nShall we?\r\n"},
      {"2.eml",
       "From: bob@example.com (Bob)\r\nSubject: =?koi8-r?B?8NLJ18XU?=\r\n"
       "Date: Wed, 16 Dec 2026 08:30:00 +0000\r\nMIME-Version: 1.0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
       "quoted-printable\r\n\r\nA long line that is=\r\n wrapped, and =C3=A9t=C3=A9.\r\n"},
  };
  // Both nodes are filled by the same code from the same data, so a difference after the runs
  // comes from the builds and not from the input.
  auto makeNode = [&](const NodeDir& dir) {
    dir.MakeDir("netmail");
    dir.WriteFile("KESTRO.INI",
                  "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.1\r\n"
                  "Users=1\r\n[User 1]\r\nName=John Smith\r\nAddress=100.3\r\n"
                  "eMail=john@example.org\r\nHome=home/john\r\n[XLT]\r\nCount=0\r\n");
    // Read as hex this is 4026531840, a value that Unix time in seconds does not reach before
    // 2097.
    dir.WriteFile("KESTRO.MID", "F0000000\r\n");
    std::vector<std::string> listed;
    for (const auto& [name, text] : mails) {
      dir.WriteFile("home/john/" + name, text);
      listed.push_back("home/john/" + name);
    }
    // The index lists the mails in the order of the table above, with paths relative to the node
    // directory.
    dir.WriteFile("home/john/mailbox.idx", MailboxIndex(listed));
  };
  NodeDir linuxNode;
  makeNode(linuxNode);
  NodeDir windowsNode;
  makeNode(windowsNode);
  RunResult linuxRun = RunKestro(linuxNode.Path());
  ASSERT_EQ(0, linuxRun.ExitCode) << linuxRun.Output;
  RunResult windowsRun = RunWindows(windowsNode.Path());
  ASSERT_EQ(0, windowsRun.ExitCode) << windowsRun.Output;

  const std::vector<std::string> names = NetmailNames(linuxNode.Path() + "/netmail");
  // Without this count two empty listings would compare equal, and the loop below would check
  // nothing.
  ASSERT_EQ(2u, names.size());
  EXPECT_EQ(names, NetmailNames(windowsNode.Path() + "/netmail"));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(linuxNode.ReadFile("netmail/" + name), windowsNode.ReadFile("netmail/" + name));
  }
  EXPECT_EQ(linuxNode.ReadFile("home/john/mailbox.idx"),
            windowsNode.ReadFile("home/john/mailbox.idx"));
  // The nodes lie in different directories, so this also fails if a build prints the full path of
  // its node.
  EXPECT_EQ(linuxRun.Output, WithLf(windowsRun.Output));
}

// A run holds KESTRO.LCK open for its whole length; here cmd.exe holds it (as
// the target of a redirection) while a second run starts.
TEST_F(WindowsBuild, ASecondRunEndsWithoutTouchingAnything) {
  NodeDir dir;
  const std::string ini =
      "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.1\r\nUsers=1\r\n"
      "[User 1]\r\nName=John Smith\r\nAddress=100\r\neMail=john@example.org\r\nHome=home\r\n"
      "[XLT]\r\nCount=0\r\n";
  dir.WriteFile("KESTRO.INI", ini);
  dir.MakeDir("netmail");
  dir.WriteFile("home/in.eml", "From: a@b.c\r\nSubject: hi\r\n\r\nHello\r\n");
  dir.WriteFile("home/mailbox.idx", MailboxIndex({"home/in.eml"}));
  // Kept as bytes, to show after the refused run that the index was not rewritten.
  const std::string index = dir.ReadFile("home/mailbox.idx");
  // With the program inside the node directory, the command line for cmd.exe needs no path and no
  // further quoting.
  fs::copy_file(WindowsKestroBinary(), dir.Path() + "/kestro.exe");
  // The double quotes keep the Unix shell from doing the redirection itself. cmd.exe sees
  // "2>KESTRO.LCK", opens the file and holds it until kestro.exe ends.
  RunResult run =
      RunShell(dir.Path(), WineCommand() + " cmd /c \"kestro.exe 2>KESTRO.LCK\" </dev/null");
  EXPECT_EQ(4, run.ExitCode) << run.Output;
  // Standard error goes into KESTRO.LCK in this run, so the message can reach the output only
  // through standard output.
  EXPECT_NE(std::string::npos,
            run.Output.find("ERROR: Another run of the gateway is working in this directory, "
                            "this run ends\r\n"))
      << run.Output;
  EXPECT_EQ(ini, dir.ReadFile("KESTRO.INI"));
  EXPECT_EQ(index, dir.ReadFile("home/mailbox.idx"));
  EXPECT_TRUE(dir.Exists("home/in.eml"));
  EXPECT_TRUE(NetmailNames(dir.Path() + "/netmail").empty());

  // Once nobody holds it, a run works.
  run = RunWindows(dir.Path());
  EXPECT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_FALSE(dir.Exists("home/in.eml"));
  EXPECT_EQ(1u, NetmailNames(dir.Path() + "/netmail").size());
}

// CHECK looks over the configuration and the SMTP server the same way in both
// builds; only the line ends of the console differ.
TEST_F(WindowsBuild, CheckReportsAsTheLinuxBuildDoes) {
  SmtpServer server(154);
  // The first INI is complete. The second is faulty on purpose: no Address, a netmail directory
  // that is not there, two users announced but one section given, and that one without an eMail
  // line.
  const std::vector<std::string> inis = {
      "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.154\r\nUsers=1\r\n"
      "HELO=gate.kestro.test\r\n"
      "[User 1]\r\nName=John Smith\r\nAddress=100\r\neMail=john@example.org\r\n"
      "[XLT]\r\nCount=0\r\n",
      "[General]\r\nNetmailPath=missing\r\nSMTP=127.0.0.154\r\nUsers=2\r\n"
      "HELO=gate.kestro.test\r\n"
      "[User 1]\r\nName=John Smith\r\n[XLT]\r\nCount=0\r\n",
  };
  for (const std::string& ini : inis) {
    SCOPED_TRACE(ini);
    NodeDir linuxNode;
    NodeDir windowsNode;
    for (const NodeDir* dir : {&linuxNode, &windowsNode}) {
      dir->MakeDir("netmail");
      dir->WriteFile("KESTRO.INI", ini);
    }
    RunResult linuxRun = RunKestro(linuxNode.Path(), {"CHECK"});
    RunResult windowsRun = RunWindows(windowsNode.Path(), "CHECK");
    // The codes are compared with each other and not with 0, since the faulty INI need not end in
    // success.
    EXPECT_EQ(linuxRun.ExitCode, windowsRun.ExitCode) << windowsRun.Output;
    EXPECT_EQ(linuxRun.Output, WithLf(windowsRun.Output));
    // WithLf hides a bare LF, so the comparison above would pass even without any CR. This walk
    // over the raw output checks each LF for the CR before it; at > 0 guards the case of an LF as
    // the first character.
    for (size_t at = windowsRun.Output.find('\n'); at != std::string::npos;
         at = windowsRun.Output.find('\n', at + 1)) {
      EXPECT_TRUE(at > 0 && windowsRun.Output[at - 1] == '\r') << "a line without CR LF";
    }
  }
}

// The zip as a sysop gets it: unpacked, the example node's SMTP line pointed
// at a server, and kestro.exe run from where it was unpacked, in node\.
TEST_F(WindowsBuild, ThePackageRunsItsExampleNodeAsUnpacked) {
  const fs::path buildWin = fs::path(WindowsKestroBinary()).parent_path();
  std::vector<fs::path> zips;
  for (const auto& entry : fs::directory_iterator(buildWin)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 tests the start of the name only. The length check keeps size() - 10
    // from wrapping around on a short name, where compare would throw. In "kestro-x-win64.zip", 18
    // characters, the comparison starts at 8.
    if (name.rfind("kestro-", 0) == 0 && name.size() > 10 &&
        name.compare(name.size() - 10, 10, "-win64.zip") == 0) {
      zips.push_back(entry.path());
    }
  }
  if (zips.size() != 1) GTEST_SKIP() << "no single zip in " << buildWin << ": cpack -G ZIP there";
  // A zip older than the program would hold an earlier kestro.exe, and the test would say nothing
  // about the present one.
  if (fs::last_write_time(zips[0]) < fs::last_write_time(WindowsKestroBinary())) {
    GTEST_SKIP() << zips[0] << " is older than kestro.exe: cpack -G ZIP again";
  }
  NodeDir unpacked;
  const RunResult unzip =
      RunShell(unpacked.Path(), "/usr/bin/python3 -m zipfile -e '" + zips[0].string() + "' . 2>&1");
  ASSERT_EQ(0, unzip.ExitCode) << unzip.Output;
  // stem() takes off only the last extension, so "kestro-1.2-win64.zip" gives "kestro-1.2-win64",
  // the directory expected at the top of the archive.
  const std::string top = unpacked.Path() + "/" + zips[0].stem().string();
  const std::string node = top + "/node";
  const std::string examples = std::string(KESTRO_SOURCE_DIR) + "/examples/node";
  ASSERT_TRUE(fs::exists(top + "/kestro.exe"));
  for (const char* text : {"/README.txt", "/node/KESTRO.INI", "/node/help.txt"}) {
    SCOPED_TRACE(text);
    const std::string bytes = ReadWholeFile(top + text);
    ASSERT_FALSE(bytes.empty());
    size_t bare = 0;
    // Adds 1 for each LF without a CR before it: "a\r\nb\n" gives 1. The test for i == 0 comes
    // first, so bytes[i - 1] is never read before the start.
    for (size_t i = 0; i < bytes.size(); ++i)
      bare += bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r');
    EXPECT_EQ(0u, bare) << "a line without CR LF";
  }
  // These must match the source tree byte for byte; the line-end conversion wanted for the text
  // files would damage them.
  for (const char* binary : {"/netmail/1.msg", "/xlt/866_koi8.xlt", "/home/john/mailbox.idx"}) {
    EXPECT_EQ(ReadWholeFile(examples + binary), ReadWholeFile(node + binary)) << binary;
  }

  SmtpServer server(157);
  std::string ini = ReadWholeFile(node + "/KESTRO.INI");
  const std::string smtp = "SMTP=127.0.0.1\r\n";
  // replace() throws when given npos as its position, so a missing line has to end the test here.
  ASSERT_NE(std::string::npos, ini.find(smtp));
  ini.replace(ini.find(smtp), smtp.size(), "SMTP=" + server.Address() + "\r\n");
  WriteWholeFile(node + "/KESTRO.INI", ini);
  // Four backslashes in the source are two for the shell and one for Windows: ..\kestro.exe. The
  // working directory is node, one level below the program, so the relative paths in the INI count
  // from there.
  const RunResult run = RunShell(node, WineCommand() + " ..\\\\kestro.exe </dev/null");
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  const std::vector<ReceivedMail> mails = server.Messages();
  ASSERT_EQ(2u, mails.size()) << run.Output;
  // The order matters: the mail made from the netmail is expected first, the receipt second.
  EXPECT_EQ(std::vector<std::string>{"friend@example.net"}, mails[0].RcptTo);
  EXPECT_EQ(std::vector<std::string>{"alice@example.com"}, mails[1].RcptTo) << "the receipt";
  EXPECT_FALSE(fs::exists(node + "/netmail/1.msg"));
  EXPECT_FALSE(fs::exists(node + "/home/john/1.eml"));
  const std::vector<std::string> names = NetmailNames(node + "/netmail");
  // The example's own 1.msg has been sent and removed, so the one netmail left is the mail that
  // came in through John's mailbox.
  ASSERT_EQ(1u, names.size());
  const StoredNetmail mail = ReadNetmail(node + "/netmail/" + names[0]);
  EXPECT_EQ("John Smith", mail.Header.toUserName);
  EXPECT_EQ("Hello from the Internet", mail.Header.subject);
  size_t saved = 0;
  for (const auto& entry : fs::directory_iterator(node + "/home/john/files")) {
    // The comparison adds 1 for each entry except the .keep placeholder.
    saved += entry.path().filename() != ".keep";
  }
  EXPECT_EQ(1u, saved) << "the attachment, saved in Files";
}

}  // namespace
