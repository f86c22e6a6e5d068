// "kestro CHECK" as a sysop runs it: the built gateway in a node directory,
// against a configuration full of mistakes and against real servers (aiosmtpd,
// Dovecot) with the certificates of a test CA made at test time.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "support/DovecotServer.h"
#include "support/NodeDir.h"
#include "support/RunKestro.h"
#include "support/ScriptedPeer.h"
#include "support/SmtpServer.h"
#include "support/TestCa.h"

namespace {

// Addresses 127.0.0.240-249 and 127.0.36.5-9 of this file; on [::1] the ports
// 10240-10242; scripted peers on 127.0.32.6 and 127.0.32.7.

const std::string kSmtpPassword = "smtp-Pass-4711";
const std::string kPopPassword = "pop-Pass-0815";
// Differs from both real passwords: it serves for logins that must be refused and as the value of
// a mistyped key. ExpectNoPasswords looks for it too, so a rejected or misplaced password may not
// reach the output either.
const std::string kWrongPassword = "wrong-Pass-1234";

const TestCa& Ca() {
  static const TestCa ca("mail.kestro.test",
                         {"127.0.0.240", "127.0.0.241", "127.0.0.242", "127.0.0.243", "127.0.0.244",
                          "127.0.0.245", "127.0.0.246", "127.0.0.247", "127.0.0.248", "::1"});
  return ca;
}

// Splits at \n and drops one \r before it. Empty lines in the middle are kept, a final newline
// adds none: "a\r\n\nb" gives "a", "" and "b". Tests rely on this when they compare line counts or
// take the last line as the summary.
std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // A last line without a newline still counts; start then becomes size + 1, which ends the
    // loop.
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The one line that begins with `start`; "" when none or several do.
std::string LineStarting(const std::string& output, const std::string& start) {
  std::string found;
  int count = 0;
  for (const std::string& line : Lines(output)) {
    // rfind with position 0 can only match at the very beginning, so this is a prefix test that
    // does not search the rest of the line.
    if (line.rfind(start, 0) == 0) {
      found = line;
      ++count;
    }
  }
  // A line reported twice gives "" as well, so a comparison with the expected text fails on
  // duplicates and not just on a missing line.
  return count == 1 ? found : "";
}

// What the check must never show.
void ExpectNoPasswords(const RunResult& run) {
  // All three are searched for whichever of them the test configured, so callers need not say
  // which passwords were in play. It knows only these constants; a test with other passwords must
  // search for them itself.
  for (const std::string& password : {kSmtpPassword, kPopPassword, kWrongPassword}) {
    EXPECT_EQ(std::string::npos, run.Output.find(password)) << run.Output;
  }
}

// HELO is set: an empty one would be judged by the name of the machine the
// tests run on.
std::string General(const std::string& smtp, const std::string& more, int users) {
  // `more` must consist of whole lines ending in \r\n, because Users= follows it directly. `users`
  // has to equal the number of User() sections appended after it: a higher number makes the check
  // report a missing section.
  return "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=" + smtp +
         "\r\nHELO=gate.kestro.test\r\n" + more + "Users=" + std::to_string(users) + "\r\n";
}

std::string User(int n, const std::string& more) {
  return "[User " + std::to_string(n) + "]\r\nName=User " + std::to_string(n) +
         "\r\nAddress=" + std::to_string(100 + n) + "\r\neMail=user" + std::to_string(n) +
         "@example.org\r\n" + more;
}

// Goes into the `more` of General(), so that one key makes the gateway accept the test CA for the
// servers of all users.
std::string CaFileKey() {
  return "TLS CA File=" + Ca().CaFile() + "\r\n";
}

// Runs the check once over a file in which nearly every line is wrong and compares the complete
// report. One mistake must not hide the next, so even those marked "a run ends here" are followed
// by further lines.
TEST(Check, ReportsEveryMistakeOfOneConfiguration) {
  NodeDir dir;
  // Gives "XLat 2" a path that exists but is a directory, while missing.xlt of "XLat 1" does not
  // exist at all; the two have different messages.
  dir.MakeDir("table.dir");
  dir.WriteFile(
      "KESTRO.INI",
      "[General]\r\nAddress=\r\nSMTP=127.0.0.240:99999\r\nSMTP Sever=mail.example.org\r\n"
      "HELO=gate.kestro.test\r\n"
      "SMTP Security=SSL\r\nTLS Verify=No\r\nUsers=3\r\n"
      "[User 1]\r\nName=First\r\nAddress=100/5020:2\r\neMail=first.example.org\r\n"
      "Home=missing-home\r\nPOP=first.example.org\r\nPOP Password=" +
          kPopPassword +
          "\r\n"
          "[Usr 2]\r\nName=Second\r\n"
          "[User 3]\r\nName=Third\r\nAddress=103\r\neMail=third@example.org\r\n"
          "POP Security=SSL\r\nPOP=third@127.0.0.240\r\nPOP Password=" +
          kPopPassword + "\r\nPOP Pasword=" + kWrongPassword +
          "\r\nBytes In=12abc\r\nXlat=cyrillic\r\nCharset=CP8666\r\n"
          "[XLT]\r\nCount=2\r\nTable 1=cyrillic\r\nCharset 1=koi8-r\r\n"
          "XLat 1=missing.xlt\r\nTable 2=other\r\nCharset 2=cp866\r\nXLat 2=table.dir\r\n");
  // No server is started for this test, and the expected report holds no line of a server check.
  const RunResult run = RunKestro(dir.Path(), {"CHECK"});
  // 5 is the exit code the tests expect of a check that found at least one error; without problems
  // it is 0.
  EXPECT_EQ(5, run.ExitCode) << run.Output;
  // The order is part of the test: [General], the users by number, [XLT], then unknown keys and
  // sections in file order, then the total. [Usr 2] causes two lines, since Users=3 makes [User 2]
  // missing and the misspelt section is unknown. The total is 13 errors and 6 warnings, 19 in all.
  const std::vector<std::string> expected = {
      "ERROR: [General] Address: the key is missing or empty, a run ends here",
      "ERROR: [General] NetmailPath: the key is missing or empty, a run ends here",
      "ERROR: [General] SMTP: 127.0.0.240:99999 is no host, host:port, [IPv6 address] or [IPv6 "
      "address]:port",
      "ERROR: [General] SMTP Security: SSL is not None, STARTTLS or TLS, no mail goes out through "
      "this server",
      "WARNING: [General] TLS Verify: No, the certificates of the servers are not checked",
      "ERROR: [User 1] Address: 100/5020:2 is no FidoNet address",
      "ERROR: [User 1] eMail: first.example.org is no Internet address (name@domain)",
      "ERROR: [User 1] Home: the directory missing-home does not exist",
      "ERROR: [User 1] POP: first.example.org is not user@host",
      "ERROR: [User 2]: the section is missing (Users is 3), a run ends here",
      "ERROR: [User 3] Charset: CP8666 is no FidoNet character set identifier",
      "ERROR: [User 3] POP Security: SSL is not None, STLS or TLS",
      "WARNING: [User 3] Bytes In: 12abc is no number, it reads as 0",
      "WARNING: [User 3] Xlat: no table cyrillic in [XLT]",
      "ERROR: [XLT] XLat 1: the file missing.xlt does not exist",
      "ERROR: [XLT] XLat 2: table.dir is a directory, not a file",
      "WARNING: [General] SMTP Sever: unknown key, likely a typo",
      "WARNING: [Usr 2]: unknown section, likely a typo, it is ignored",
      "WARNING: [User 3] POP Pasword: unknown key, likely a typo",
      "CHECK: 19 problems found (13 errors, 6 warnings)",
  };
  std::vector<std::string> shown = Lines(run.Output);
  // Must come before the erase below, which is undefined on an empty vector.
  ASSERT_FALSE(shown.empty());
  shown.erase(shown.begin());  // the banner
  // An assertion and not an expectation: the loop indexes `shown` by the size of `expected` and
  // would read past its end if lines were missing.
  ASSERT_EQ(expected.size(), shown.size()) << run.Output;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Each entry only has to be the beginning of its line, so an entry may stop before text that
    // the test does not want to fix.
    EXPECT_EQ(0u, shown[i].rfind(expected[i], 0)) << "line " << i << ": " << shown[i];
  }
  // The file holds kPopPassword twice and kWrongPassword under the misspelt "POP Pasword", so the
  // report of an unknown key may name the key but not its value.
  ExpectNoPasswords(run);
  // The check reports on the console alone and starts no log.
  EXPECT_FALSE(dir.Exists("KESTRO.LOG"));
}

// Covers paths that exist with the wrong type and paths that do not exist, for both directories
// and files.
TEST(Check, DirectoriesAndFilesAsTheRunUsesThem) {
  NodeDir dir;
  dir.WriteFile("netmail", "a file where the directory should be");
  dir.MakeDir("help.dir");
  // A trailing backslash is part of a Linux name, as the run takes it.
  dir.MakeDir("home\\");
  dir.WriteFile("KESTRO.INI", General("127.0.0.1:99999",
                                      "RRQ=missing.rrq\r\nHelp=help.dir\r\nInbound=in\r\n"
                                      "TLS CA File=missing.pem\r\n",
                                      1) +
                                  User(1, "Home=home\\\r\nFiles=files\r\n"));
  const RunResult run = RunKestro(dir.Path(), {"CHECK"});
  EXPECT_EQ(5, run.ExitCode) << run.Output;
  // There is no line for Home, since the directory with the backslash in its name exists. If the
  // check cut the backslash off, it would find no "home", and the extra line would fail the size
  // comparison below.
  const std::vector<std::string> expected = {
      "ERROR: [General] NetmailPath: netmail is not a directory",
      "ERROR: [General] SMTP: 127.0.0.1:99999 is no host",
      "ERROR: [General] RRQ: the file missing.rrq does not exist",
      "ERROR: [General] Help: help.dir is a directory, not a file",
      "ERROR: [General] Inbound: the directory in does not exist",
      "ERROR: [General] TLS CA File: the file missing.pem does not exist",
      "ERROR: [User 1] Files: the directory files does not exist",
      "CHECK: 7 problems found (7 errors, 0 warnings)",
  };
  std::vector<std::string> shown = Lines(run.Output);
  ASSERT_FALSE(shown.empty());
  shown.erase(shown.begin());
  ASSERT_EQ(expected.size(), shown.size()) << run.Output;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(0u, shown[i].rfind(expected[i], 0)) << "line " << i << ": " << shown[i];
  }
}

// A missing file does not stop the check: it reports the file and goes on to the keys that are
// therefore missing. The argument is in lower case here and "CHECK" or "Check" elsewhere, so its
// case must not matter.
TEST(Check, NoConfigurationFileIsAnError) {
  NodeDir dir;
  const RunResult run = RunKestro(dir.Path(), {"check"});
  EXPECT_EQ(5, run.ExitCode) << run.Output;
  EXPECT_NE("", LineStarting(run.Output, "ERROR: KESTRO.INI: cannot be read")) << run.Output;
  EXPECT_NE("", LineStarting(run.Output, "ERROR: [General] Users: the key is missing"))
      << run.Output;
  // Neither log nor lock file may appear, even in a directory that holds nothing else of the
  // gateway.
  EXPECT_FALSE(dir.Exists("KESTRO.LOG"));
  EXPECT_FALSE(dir.Exists("KESTRO.LCK"));
}

// The node directory as list of names and contents, to see that nothing changed.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // Keys are paths below the root with their leading slash, such as "/KESTRO.INI". Directories are
  // entered as "<dir>", so a new empty one shows up too. The map sorts by name, which makes two
  // snapshots comparable whatever order the file system lists them in.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().string().substr(root.size());
    files[name] = entry.is_regular_file() ? ReadWholeFile(entry.path().string()) : "<dir>";
  }
  return files;
}

// The counterpart to the tests with mistakes: real logins succeed, yet files, mailbox and SMTP
// server must be as they were before.
TEST(Check, AGoodNodeChangesNothingAndWorksBesideARun) {
  SmtpServer smtp(249);
  DovecotServer pop(249, {{"alice", kPopPassword}});
  pop.Deliver("alice", "From: a@b.c\nSubject: stays\n\nHello\n");
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.MakeDir("home");
  // If the check handled netmail as a run does, this file would be at risk; the snapshot shows
  // whether it was touched.
  dir.WriteFile("netmail/1.msg", "not even a netmail");
  dir.WriteFile("table.xlt", std::string("\xE0\x80\xE1\x81", 4));
  // The user asks for table "Cyr" and [XLT] defines "cyr". As no problem is expected, table names
  // have to match without regard to case.
  dir.WriteFile("KESTRO.INI", General("127.0.0.249", "Inbound=netmail\r\n", 1) +
                                  User(1, "Home=home\r\nPOP=alice@127.0.0.249\r\nPOP Password=" +
                                              kPopPassword + "\r\nXlat=Cyr\r\n") +
                                  "[XLT]\r\nCount=1\r\nTable 1=cyr\r\nCharset 1=koi8-r\r\n"
                                  "XLat 1=table.xlt\r\n");
  // Taken after the last file is written and before the first check, so any difference later comes
  // from the gateway.
  const auto before = Snapshot(dir.Path());

  RunResult run = RunKestro(dir.Path(), {"Check"});
  EXPECT_EQ(0, run.ExitCode) << run.Output;
  // The configuration gives no ports; without TLS the check has to fill in 25 for SMTP and 110 for
  // POP and show them.
  EXPECT_EQ("OK: [General] SMTP 127.0.0.249:25: no TLS, no login",
            LineStarting(run.Output, "OK: [General] SMTP"))
      << run.Output;
  EXPECT_EQ("OK: [User 1] POP 127.0.0.249:110: no TLS, logged in as alice",
            LineStarting(run.Output, "OK: [User 1] POP"))
      << run.Output;
  EXPECT_EQ("CHECK: no problems found", Lines(run.Output).back()) << run.Output;
  EXPECT_EQ(before, Snapshot(dir.Path()));
  // The check connects to the SMTP server but must not send a trial message.
  EXPECT_TRUE(smtp.Messages().empty());
  // The login to the mailbox must not fetch away or delete what is waiting there.
  EXPECT_EQ(1, pop.MessageCount("alice"));
  ExpectNoPasswords(run);

  // A run holding the node directory does not keep the check out.
  run = RunShell(dir.Path(), std::string("flock -n KESTRO.LCK ") + KESTRO_BINARY + " CHECK");
  // flock creates KESTRO.LCK, holds it locked while the command runs and passes on the command's
  // exit code, so this 0 is that of the check itself.
  EXPECT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_EQ("CHECK: no problems found", Lines(run.Output).back()) << run.Output;
  auto after = Snapshot(dir.Path());
  after.erase("/KESTRO.LCK");  // flock's own
  EXPECT_EQ(before, after);
}

// Each server built from this accepts the same login, gate with kSmtpPassword, which is also what
// OwnSmtp() writes by default. A test that needs another port or TLS from the first byte changes
// the returned options before it constructs the server.
SmtpServerOptions Secure(const CertFiles& cert, const std::string& mechanisms = "") {
  SmtpServerOptions options;
  options.TlsCert = cert.Cert;
  options.TlsKey = cert.Key;
  options.AuthUser = "gate";
  options.AuthPassword = kSmtpPassword;
  options.AuthMechanisms = mechanisms;
  return options;
}

// Keys for a user with a server of their own instead of that of [General]. `security` goes in as
// spelt, which lets the tests try "starttls" and "StartTLS" as well as "STARTTLS".
std::string OwnSmtp(const std::string& server, const std::string& security,
                    const std::string& password = kSmtpPassword) {
  return "SMTP=" + server + "\r\nSMTP Security=" + security +
         "\r\nSMTP User=gate\r\nSMTP Password=" + password + "\r\n";
}

// One server for each outcome, told apart by address: 240 to 242 work, 243 has no TLS, and 244 to
// 246 each present a certificate with one defect. One run checks them all, so a failure at one
// server must not keep the next from being checked.
TEST(Check, SmtpServersWithTlsAndLogins) {
  SmtpServer both(240, Secure(Ca().Server));
  SmtpServer loginOnly(241, Secure(Ca().Server, "LOGIN"));
  SmtpServerOptions implicit = Secure(Ca().Server);
  implicit.ImplicitTls = true;
  implicit.Port = 465;
  SmtpServer implicitTls(242, implicit);
  // No certificate is set, so this server cannot offer STARTTLS and the check of User 3 has to
  // stop before any login.
  SmtpServerOptions clear;
  clear.AuthUser = "gate";
  clear.AuthPassword = kSmtpPassword;
  SmtpServer noStartTls(243, clear);
  SmtpServer wrongHost(244, Secure(Ca().WrongHost));
  SmtpServer expired(245, Secure(Ca().Expired));
  SmtpServer selfSigned(246, Secure(Ca().SelfSigned));

  NodeDir dir;
  dir.MakeDir("netmail");
  // User 2 names no port and is expected on 465, while the STARTTLS users without a port are
  // expected on 25: the default port follows from the security setting.
  dir.WriteFile("KESTRO.INI", General("127.0.0.240",
                                      "SMTP Security=STARTTLS\r\nSMTP User=gate\r\nSMTP Password=" +
                                          kSmtpPassword + "\r\n" + CaFileKey(),
                                      8) +
                                  User(1, OwnSmtp("127.0.0.241", "starttls")) +
                                  User(2, OwnSmtp("127.0.0.242", "TLS")) +
                                  User(3, OwnSmtp("127.0.0.243", "STARTTLS")) +
                                  User(4, OwnSmtp("127.0.0.244", "STARTTLS")) +
                                  User(5, OwnSmtp("127.0.0.245", "STARTTLS")) +
                                  User(6, OwnSmtp("127.0.0.246", "STARTTLS")) +
                                  User(7, OwnSmtp("127.0.0.240", "STARTTLS", kWrongPassword)) +
                                  // The general settings again: not checked a second time.
                                  User(8, OwnSmtp("127.0.0.240:25", "StartTLS")));
  const RunResult run = RunKestro(dir.Path(), {"CHECK"});
  EXPECT_EQ(5, run.ExitCode) << run.Output;
  const std::string output = run.Output;
  EXPECT_EQ(
      "OK: [General] SMTP 127.0.0.240:25: STARTTLS (TLSv1.3), certificate verified, logged "
      "in as gate",
      LineStarting(output, "OK: [General] SMTP"))
      << output;
  EXPECT_EQ(
      "OK: [User 1] SMTP 127.0.0.241:25: STARTTLS (TLSv1.3), certificate verified, logged in "
      "as gate",
      LineStarting(output, "OK: [User 1] SMTP"))
      << output;
  EXPECT_EQ(
      "OK: [User 2] SMTP 127.0.0.242:465: TLS (TLSv1.3), certificate verified, logged in as "
      "gate",
      LineStarting(output, "OK: [User 2] SMTP"))
      << output;
  // `subject` is the text between "ERROR: " and the next ": ", `cause` a fragment to be found
  // anywhere in that line, as the full wording partly comes from the TLS library.
  struct Failure {
    std::string subject;
    std::string cause;
  };
  const std::vector<Failure> failures = {
      {"[User 3] SMTP 127.0.0.243:25", "does not offer STARTTLS"},
      {"[User 4] SMTP 127.0.0.244:25", "mismatch"},
      {"[User 5] SMTP 127.0.0.245:25", "certificate has expired"},
      {"[User 6] SMTP 127.0.0.246:25", "self-signed certificate"},
      {"[User 7] SMTP 127.0.0.240:25", "Login to the SMTP server as gate failed"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.subject);
    // If the line is missing or doubled this is "", and the search for the cause fails as well, so
    // no separate test for the line is needed.
    const std::string line = LineStarting(output, "ERROR: " + f.subject + ": ");
    EXPECT_NE(std::string::npos, line.find(f.cause)) << output;
  }
  // User 8 writes port 25 and "StartTLS" out, which equals the [General] settings once the default
  // port and the case are evened out. User 7 has the same server but another password, and so does
  // get a check.
  EXPECT_EQ("", LineStarting(output, "OK: [User 8]")) << output;
  EXPECT_EQ("", LineStarting(output, "ERROR: [User 8]")) << output;
  EXPECT_EQ("CHECK: 5 problems found (5 errors, 0 warnings)", Lines(output).back());
  // The server saw two logins: the good one of [General], then the refused one of User 7. A
  // repeated check for User 8 would add a third line. "tls" shows that both passwords travelled
  // encrypted.
  EXPECT_EQ("PLAIN ok tls\nPLAIN refused tls\n", both.Logins());
  EXPECT_EQ("LOGIN ok tls\n", loginOnly.Logins());
  for (const SmtpServer* server : {&both, &loginOnly, &implicitTls, &noStartTls})
    EXPECT_TRUE(server->Messages().empty());
  ExpectNoPasswords(run);
}

// One server with two entrances: `port` starts in clear and can switch with STLS, `tlsPort` speaks
// TLS from the first byte. Both use the CA's good certificate, so failures in these tests stem
// from the gateway's settings.
DovecotOptions TlsDovecot(const std::string& address, int port, int tlsPort) {
  DovecotOptions options;
  options.Address = address;
  options.Port = port;
  options.TlsPort = tlsPort;
  options.Cert = Ca().Server.Cert;
  options.Key = Ca().Server.Key;
  return options;
}

// `account` is the whole POP value: user@host, user@host:port or, for IPv6, user@[address]:port.
std::string Pop(const std::string& account, const std::string& security,
                const std::string& password = kPopPassword) {
  return "POP=" + account + "\r\nPOP Security=" + security + "\r\nPOP Password=" + password +
         "\r\n";
}

// Four users share one mailbox and differ only in port, security and password. Without a port, TLS
// has to lead to 995 and STLS to 110; User 3 spells out 995 and fails by password alone.
TEST(Check, PopServersWithTls) {
  DovecotServer server(TlsDovecot("127.0.0.248", 110, 995), {{"alice", kPopPassword}});
  server.Deliver("alice", "From: a@b.c\nSubject: stays\n\nHello\n");
  // The check also tries the server of [General]; with a working one the only errors come from the
  // POP settings.
  SmtpServer smtp(247);
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.WriteFile("KESTRO.INI", General("127.0.0.247", CaFileKey(), 4) +
                                  User(1, Pop("alice@127.0.0.248", "TLS")) +
                                  User(2, Pop("alice@127.0.0.248", "STLS")) +
                                  User(3, Pop("alice@127.0.0.248:995", "tls", kWrongPassword)) +
                                  // Dovecot wants TLS before any log-in.
                                  User(4, Pop("alice@127.0.0.248", "None")));
  const RunResult run = RunKestro(dir.Path(), {"CHECK"});
  EXPECT_EQ(5, run.ExitCode) << run.Output;
  const std::string output = run.Output;
  EXPECT_EQ(
      "OK: [User 1] POP 127.0.0.248:995: TLS (TLSv1.3), certificate verified, logged in as "
      "alice",
      LineStarting(output, "OK: [User 1] POP"))
      << output;
  EXPECT_EQ(
      "OK: [User 2] POP 127.0.0.248:110: STLS (TLSv1.3), certificate verified, logged in as "
      "alice",
      LineStarting(output, "OK: [User 2] POP"))
      << output;
  EXPECT_NE(std::string::npos, LineStarting(output, "ERROR: [User 3] POP 127.0.0.248:995: ")
                                   .find("Password is not accepted"))
      << output;
  // Only the existence of the error is tested, since its wording depends on what Dovecot answers
  // to a login in clear.
  EXPECT_NE("", LineStarting(output, "ERROR: [User 4] POP 127.0.0.248:110: ")) << output;
  EXPECT_EQ("OK: [General] SMTP 127.0.0.247:25: no TLS, no login",
            LineStarting(output, "OK: [General] SMTP"))
      << output;
  // Two users logged in successfully, and the message is still there.
  EXPECT_EQ(1, server.MessageCount("alice"));
  ExpectNoPasswords(run);
}

// Servers may repeat the refused command in their answer, and the gateway shows that answer to the
// sysop. The password has to be blanked both as plain text and in its AUTH PLAIN encoding.
TEST(Check, PasswordsThatServersEchoAreBlanked) {
  // The script answers USER with +OK and PASS with an error that quotes the command. Port 0 leaves
  // the choice of a port to the peer; Port() tells which one it became.
  ScriptedPeer pop("127.0.32.6", 0,
                   {Say("+OK ready\r\n"), ReadLine(), Say("+OK\r\n"), ReadLine(),
                    Say("-ERR failed for: PASS pop-PW-88\r\n")});
  // AUTH PLAIN of john and smtp-PW-77.
  ScriptedPeer smtp("127.0.32.7", 0,
                    {Say("220 hi\r\n"), ReadLine(), Say("250-hello\r\n250 AUTH PLAIN\r\n"),
                     ReadLine(), Say("535 5.7.8 failed: AUTH PLAIN AGwysZ6Kg160qD4JQr60Hm==\r\n")});
  const std::string smtpAt = "127.0.32.7:" + std::to_string(smtp.Port());
  const std::string popAt = "127.0.32.6:" + std::to_string(pop.Port());
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.WriteFile("KESTRO.INI", General(smtpAt, "SMTP User=john\r\nSMTP Password=smtp-PW-77\r\n", 1) +
                                  User(1, "POP=alice@" + popAt + "\r\nPOP Password=pop-PW-88\r\n"));
  const RunResult run = RunKestro(dir.Path(), {"CHECK"});
  EXPECT_EQ(5, run.ExitCode) << run.Output;
  // Compared in full, so the rest of the server's answer must survive: only the secret gives way
  // to the asterisks.
  EXPECT_EQ("ERROR: [General] SMTP " + smtpAt +
                ": Login to the SMTP server as john failed, Answer - 535 5.7.8 failed: AUTH PLAIN "
                "********",
            LineStarting(run.Output, "ERROR: [General] SMTP"))
      << run.Output;
  EXPECT_EQ("ERROR: [User 1] POP " + popAt +
                ": Password is not accepted, server responce: failed for: PASS ********",
            LineStarting(run.Output, "ERROR: [User 1] POP"))
      << run.Output;
  // ExpectNoPasswords does not know the passwords of this test, so they are searched for here, the
  // encoded form included.
  for (const char* secret : {"pop-PW-88", "smtp-PW-77", "AGwysZ6Kg160qD4JQr60Hm=="})
    EXPECT_EQ(std::string::npos, run.Output.find(secret)) << run.Output;
}

// IPv6 has just the one loopback address, so these servers are told apart by port and not by
// address. The brackets keep the colons of the address apart from the one before the port:
// [::1]:10240 is host ::1, port 10240.
TEST(Check, ServersOnIpv6) {
  SmtpServerOptions smtpOptions = Secure(Ca().Server);
  smtpOptions.Host = "::1";
  smtpOptions.Port = 10240;
  SmtpServer smtp(0, smtpOptions);
  DovecotServer pop(TlsDovecot("::1", 10241, 10242), {{"alice", kPopPassword}});
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.WriteFile("KESTRO.INI", General("[::1]:10240",
                                      "SMTP Security=STARTTLS\r\nSMTP User=gate\r\nSMTP Password=" +
                                          kSmtpPassword + "\r\n" + CaFileKey(),
                                      2) +
                                  User(1, Pop("alice@[::1]:10242", "TLS")) +
                                  User(2, Pop("alice@[::1]:10241", "STLS")));
  const RunResult run = RunKestro(dir.Path(), {"CHECK"});
  EXPECT_EQ(0, run.ExitCode) << run.Output;
  const std::string output = run.Output;
  EXPECT_EQ(
      "OK: [General] SMTP [::1]:10240: STARTTLS (TLSv1.3), certificate verified, logged in "
      "as gate",
      LineStarting(output, "OK: [General] SMTP"))
      << output;
  EXPECT_EQ("OK: [User 1] POP [::1]:10242: TLS (TLSv1.3), certificate verified, logged in as alice",
            LineStarting(output, "OK: [User 1] POP"))
      << output;
  EXPECT_EQ(
      "OK: [User 2] POP [::1]:10241: STLS (TLSv1.3), certificate verified, logged in as alice",
      LineStarting(output, "OK: [User 2] POP"))
      << output;
  EXPECT_EQ("CHECK: no problems found", Lines(output).back()) << output;
  ExpectNoPasswords(run);
}

// The mistakes of a provider's setup that a server refuses only later, or in
// terms that do not name the setting: each a line of the configuration check,
// and the server checks say the same.
TEST(Check, ProviderSettingsThatCannotWork) {
  // Speaks TLS from the first byte and sends no greeting in clear. User 3 comes with STARTTLS and
  // waits for one, which is why "No greeting" is expected there; User 1 meets the same on POP port
  // 995.
  SmtpServerOptions implicit = Secure(Ca().Server);
  implicit.Host = "127.0.36.5";
  implicit.Port = 465;
  implicit.ImplicitTls = true;
  SmtpServer implicitTls(0, implicit);
  // AUTH only under TLS, which it offers with STARTTLS.
  SmtpServerOptions startTls = Secure(Ca().Server);
  startTls.Host = "127.0.36.6";
  SmtpServer authAfterStartTls(0, startTls);
  // Accepts a login without TLS, under a name that is User 1's e-mail address. User 2 sends
  // through the same login with another address and has to be warned; Users 3 and 4 have servers
  // of their own and are not.
  SmtpServerOptions clear;
  clear.Host = "127.0.36.7";
  clear.AuthUser = "user1@example.org";
  clear.AuthPassword = kSmtpPassword;
  clear.AuthInClear = true;
  SmtpServer shared(0, clear);
  DovecotServer pop(TlsDovecot("127.0.36.8", 110, 995), {{"alice", kPopPassword}});

  NodeDir dir;
  dir.MakeDir("netmail");
  dir.WriteFile(
      "KESTRO.INI",
      General("127.0.36.7",
              "SMTP User=user1@example.org\r\nSMTP Password=" + kSmtpPassword + "\r\n", 4) +
          // The login of [General] is this user's own address.
          User(1, Pop("alice@127.0.36.8:995", "STLS")) +
          User(2, Pop("alice@127.0.36.8:110", "TLS")) +
          User(3, OwnSmtp("127.0.36.5:465", "STARTTLS")) +
          User(4, "SMTP=127.0.36.6\r\nSMTP User=gate\r\nSMTP Password=" + kSmtpPassword + "\r\n"));
  const RunResult run = RunKestro(dir.Path(), {"CHECK"});
  EXPECT_EQ(5, run.ExitCode) << run.Output;
  // Warnings from reading the configuration come first, by user, then the server checks with SMTP
  // before POP. A doubtful setting is still tried, so Users 1 to 3 appear in both parts. User 4
  // has no warning, as only the server can tell that it wants TLS.
  const std::vector<std::string> expected = {
      "WARNING: [User 1] POP Security: STLS on 127.0.36.8:995, but port 995 expects POP "
      "Security=TLS",
      "WARNING: [User 2] POP Security: TLS on 127.0.36.8:110, but port 110 expects POP "
      "Security=STLS",
      "WARNING: [User 2] SMTP User: empty, so the mail of user2@example.org goes out with the "
      "login [General] SMTP User=user1@example.org, which servers that tie the sender to the "
      "login refuse (553 ... not owned by user); give this user its own SMTP User and SMTP "
      "Password",
      "WARNING: [User 3] SMTP Security: STARTTLS on 127.0.36.5:465, but port 465 expects SMTP "
      "Security=TLS",
      "OK: [General] SMTP 127.0.36.7:25: no TLS, logged in as user1@example.org",
      "ERROR: [User 3] SMTP 127.0.36.5:465: No greeting from the SMTP server 127.0.36.5: port 465 "
      "expects SMTP Security=TLS, message not sent",
      "ERROR: [User 4] SMTP 127.0.36.6:25: The SMTP server 127.0.36.6 offers AUTH only after "
      "STARTTLS, the login needs SMTP Security=STARTTLS, message not sent",
      "ERROR: [User 1] POP 127.0.36.8:995: No greeting from the pop server 127.0.36.8:995: port "
      "995 expects POP Security=TLS",
      "ERROR: [User 2] POP 127.0.36.8:110: No secure connection to pop server 127.0.36.8:110: ",
      "CHECK: 8 problems found (4 errors, 4 warnings)",
  };
  std::vector<std::string> shown = Lines(run.Output);
  ASSERT_FALSE(shown.empty());
  shown.erase(shown.begin());  // the banner
  ASSERT_EQ(expected.size(), shown.size()) << run.Output;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(0u, shown[i].rfind(expected[i], 0)) << "line " << i << ": " << shown[i];
  }
  // Entry 8 is the POP error of User 2. Its expected text stops where the reason of the failed
  // handshake begins, so the hint behind that reason is looked for separately.
  EXPECT_NE(std::string::npos, shown[8].find("; port 110 expects POP Security=STLS")) << shown[8];
  // Users 1 and 2 use the server of [General] too, but it is logged in to only once.
  EXPECT_EQ("PLAIN ok clear\n", shared.Logins());
  // The gateway has to see that AUTH is not offered yet and give up, not send the password in
  // clear.
  EXPECT_EQ("", authAfterStartTls.Logins());
  ExpectNoPasswords(run);
}

// Without HELO the gateway greets with the name of this machine: CHECK warns
// when that name has no domain, as on a machine named "vm". The decision
// itself is tested with given names in the configuration check's tests.
TEST(Check, AnEmptyHeloIsJudgedByTheNameOfThisMachine) {
  NodeDir dir;
  dir.MakeDir("netmail");
  // Kept apart from the [General] text so that the second configuration can put its HELO line
  // between them, where it still belongs to [General].
  const std::string user = User(1, "");
  const std::string general =
      "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.36.9:2525\r\n"
      "Users=1\r\n";
  dir.WriteFile("KESTRO.INI", general + user);
  RunResult run = RunKestro(dir.Path(), {"CHECK"});
  const std::string machine = platform::MachineName();
  const std::string helo = LineStarting(run.Output, "WARNING: [General] HELO: ");
  // The result depends on the machine: if its name contains a dot, this half of the test expects
  // nothing, and only the second run is judged.
  if (machine.find('.') == std::string::npos) {
    EXPECT_EQ(0u, helo.rfind("WARNING: [General] HELO: empty, and this machine", 0)) << run.Output;
    if (!machine.empty()) {
      // The blanks on both sides demand the whole name: "vm" is not satisfied by "vm2". An empty
      // name would leave nothing to look for, hence the condition above.
      EXPECT_NE(std::string::npos, helo.find(" EHLO " + machine + " ")) << helo;
    }
  }
  // Once it is set, the machine's name does not count.
  dir.WriteFile("KESTRO.INI", general + "HELO=gate.kestro.test\r\n" + user);
  run = RunKestro(dir.Path(), {"CHECK"});
  EXPECT_EQ("", LineStarting(run.Output, "WARNING: [General] HELO: ")) << run.Output;
}

}  // namespace
