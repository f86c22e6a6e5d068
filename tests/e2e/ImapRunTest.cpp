// The fetch mode and the check as a sysop runs them, with users on a real
// Dovecot over both POP3 and IMAP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/DovecotServer.h"
#include "support/InboundNetmail.h"
#include "support/NodeDir.h"
#include "support/RunKestro.h"
#include "support/TestCa.h"

namespace {

// Addresses of this file: 127.0.41.40-49.

std::string General(int users) {
  return "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.1\r\n"
         "HELO=gate.kestro.test\r\nUsers=" +
         std::to_string(users) + "\r\n";
}

std::string User(int n, const std::string& name, const std::string& more) {
  return "[User " + std::to_string(n) + "]\r\nName=" + name +
         "\r\nAddress=" + std::to_string(100 + n) + "\r\neMail=user" + std::to_string(n) +
         "@example.org\r\n" + more;
}

std::string Mail(const std::string& subject) {
  return "From: Jane Doe <jane@example.net>\nSubject: " + subject +
         "\nDate: Mon, 14 Dec 2026 10:20:30 +0100\n\ntext\n";
}

std::vector<std::string> Recipients(const std::string& directory) {
  std::vector<std::string> names;
  for (const std::string& name : NetmailNames(directory)) {
    StoredNetmail netmail = ReadNetmail(directory + "/" + name);
    names.push_back(netmail.Header.toUserName + ": " + netmail.Header.subject);
  }
  return names;
}

// The one line that begins with `start`; "" when none or several do.
std::string LineStarting(const std::string& output, const std::string& start) {
  std::string found;
  int count = 0;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(start, 0) == 0) {
      found = line;
      ++count;
    }
    at = end + 1;
  }
  return count == 1 ? found : "";
}

TEST(ImapRun, TheFetchModeServesPopAndImapUsers) {
  NodeDir dir;
  dir.MakeDir("netmail");
  DovecotOptions options;
  options.Address = "127.0.41.40";
  options.ImapPort = 143;
  DovecotServer server(options, {{"alice", "alice-pass-1"}, {"bob", "bob-pass-2"}});
  server.CreateFolder("alice", "Archive");
  server.Deliver("alice", Mail("imap 1"));
  server.Deliver("alice", Mail("imap 2"));
  server.Deliver("bob", Mail("pop 1"));
  dir.WriteFile("KESTRO.INI",
                General(2) +
                    User(1, "Bob Pop",
                         "POP=bob@127.0.41.40\r\nPOP Password=bob-pass-2\r\nPOP Lastread=-1\r\n") +
                    User(2, "Alice Imap",
                         "IMAP=alice@127.0.41.40\r\nIMAP Password=alice-pass-1\r\n"
                         "IMAP After=Move Archive\r\n") +
                    "[XLT]\r\nCount=0\r\n");

  const RunResult run = RunKestro(dir.Path(), {"pop"});
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  for (const char* line :
       {"Checking POP3 and IMAP mailboxes\n", "Trying POP3 mail server - 127.0.41.40\n",
        "Trying IMAP mail server - 127.0.41.40\n", "2 new messages for Alice Imap\n",
        "2 messages moved to Archive\n"})
    EXPECT_NE(std::string::npos, run.Output.find(line)) << line << run.Output;
  EXPECT_EQ(
      (std::vector<std::string>{"Bob Pop: pop 1", "Alice Imap: imap 1", "Alice Imap: imap 2"}),
      Recipients(dir.Path() + "/netmail"));
  EXPECT_EQ(0, server.MessageCount("alice"));
  EXPECT_EQ(2u, server.MessagesIn("alice", "Archive").size());
  EXPECT_EQ(0, server.MessageCount("bob"));
  const std::string log = dir.ReadFile("KESTRO.LOG");
  for (const char* password : {"alice-pass-1", "bob-pass-2"}) {
    EXPECT_EQ(std::string::npos, run.Output.find(password));
    EXPECT_EQ(std::string::npos, log.find(password));
  }
}

TEST(ImapRun, TheCheckLogsInAndFindsTheFolders) {
  static const TestCa ca("mail.kestro.test", {"127.0.41.41"});
  DovecotOptions options;
  options.Address = "127.0.41.41";
  options.ImapPort = 143;
  options.ImapTlsPort = 993;
  options.Cert = ca.Server.Cert;
  options.Key = ca.Server.Key;
  DovecotServer server(options, {{"alice", "alice-pass-1"}});
  server.CreateFolder("alice", "Archive");
  server.Deliver("alice", Mail("stays"));
  NodeDir dir;
  dir.MakeDir("netmail");
  const std::string imap = "IMAP=alice@127.0.41.41\r\nIMAP Password=alice-pass-1\r\n";
  dir.WriteFile("KESTRO.INI",
                General(5) + "TLS CA File=" + ca.CaFile() + "\r\n" +
                    User(1, "Tls", imap + "IMAP Security=TLS\r\nIMAP After=Move Archive\r\n") +
                    User(2, "StartTls", imap + "IMAP Security=STARTTLS\r\nIMAP Folder=Nope\r\n") +
                    User(3, "Both",
                         imap + "IMAP Security=TLS\r\nPOP=alice@127.0.41.41\r\n"
                                "POP Password=x\r\n") +
                    User(4, "Bad", imap + "IMAP Security=Sometimes\r\nIMAP After=Archive\r\n") +
                    User(5, "Clear", "IMAP=alice@imap.example.org\r\nIMAP Password=p\r\n") +
                    "[XLT]\r\nCount=0\r\n");
  const RunResult run = RunKestro(dir.Path(), {"CHECK"});
  const std::string& output = run.Output;
  EXPECT_EQ(5, run.ExitCode) << output;
  EXPECT_EQ(
      "OK: [User 1] IMAP 127.0.41.41:993: TLS (TLSv1.3), certificate verified, logged in as "
      "alice, INBOX and Archive found",
      LineStarting(output, "OK: [User 1] IMAP"))
      << output;
  EXPECT_NE(std::string::npos, LineStarting(output, "ERROR: [User 2] IMAP 127.0.41.41:143: ")
                                   .find("The imap folder Nope cannot be found"))
      << output;
  EXPECT_NE("", LineStarting(output, "ERROR: [User 3] IMAP: POP is set too")) << output;
  EXPECT_NE("", LineStarting(output, "ERROR: [User 4] IMAP Security: Sometimes")) << output;
  EXPECT_NE("", LineStarting(output, "ERROR: [User 4] IMAP After: Archive")) << output;
  EXPECT_NE("", LineStarting(output, "ERROR: [User 5] IMAP Security: None")) << output;
  EXPECT_EQ(std::string::npos, output.find("unknown key")) << output;
  EXPECT_EQ(std::string::npos, output.find("alice-pass-1")) << output;
  EXPECT_EQ(1, server.MessageCount("alice"));
}

}  // namespace
