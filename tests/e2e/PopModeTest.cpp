// A PopMode run as a sysop starts it: the built kestro with "POP" in a node
// directory whose users have accounts on a real Dovecot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/IniFile.h"
#include "support/DovecotServer.h"
#include "support/InboundNetmail.h"
#include "support/NodeDir.h"
#include "support/RunKestro.h"
#include "support/TestCa.h"

namespace {

// Addresses 127.0.0.N of this file: 85, 86 and 237; also 127.0.32.2.

std::string User(int n, const std::string& name, const std::string& address, const std::string& pop,
                 const std::string& password, int lastread) {
  return "[User " + std::to_string(n) + "]\r\nName=" + name + "\r\nAddress=" + address +
         "\r\neMail=" + pop.substr(0, pop.find('@')) + "@example.org\r\nPOP=" + pop +
         "\r\nPOP Password=" + password + "\r\nPOP Lastread=" + std::to_string(lastread) + "\r\n";
}

std::string Mail(const std::string& subject) {
  // The body opens with a dotted line because POP3 sends such a line with a second dot, which the
  // receiver has to strip. Lines end in a bare LF here; the stored netmail is expected to have CR
  // LF.
  return "From: Jane Doe <jane@example.net>\nSubject: " + subject +
         "\nDate: Mon, 14 Dec 2026 10:20:30 +0100\n\n.a line with a leading dot\ntext\n";
}

// Gives one "name: subject" string per netmail, in the order of NetmailNames, so a comparison
// checks the receiver, the subject, the number of netmails and the order they were stored in.
std::vector<std::string> Recipients(const std::string& directory) {
  std::vector<std::string> names;
  for (const std::string& name : NetmailNames(directory)) {
    StoredNetmail netmail = ReadNetmail(directory + "/" + name);
    names.push_back(netmail.Header.toUserName + ": " + netmail.Header.subject);
  }
  return names;
}

int Lastread(const NodeDir& dir, int user) {
  platform::IniFile ini(dir.Path() + "/KESTRO.INI");
  // The file is opened afresh on each call and so shows what the last run wrote. The default,
  // 12345, matches no value the tests expect: a lost key fails the comparison instead of passing
  // as 0.
  return ini.ReadInteger("User " + std::to_string(user), "POP Lastread", 12345);
}

TEST(PopMode, PollsEveryUserAndWritesLastreadBack) {
  NodeDir dir;
  dir.MakeDir("netmail");
  // Carol's real password differs from the one the configuration below gives her, which is what
  // makes her login fail.
  DovecotServer server(
      85, {{"alice", "alice-pass-1"}, {"bob", "bob-pass-2"}, {"carol", "carol-pass-3"}});
  server.Deliver("alice", Mail("for alice 1"));
  server.Deliver("alice", Mail("for alice 2"));
  server.Deliver("bob", Mail("for bob 1"));
  server.Deliver("bob", Mail("for bob 2"));
  server.Deliver("carol", Mail("for carol"));
  // The user with the wrong password comes first, so the others get their mail only if a failed
  // login does not end the run. Lastread 0 keeps the mail on the server, -1 deletes it after
  // fetching, and user 4 has no POP keys at all.
  dir.WriteFile("KESTRO.INI",
                "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.1\r\n"
                "Users=4\r\n" +
                    User(1, "Carol Wrong", "300", "carol@127.0.0.85", "not-carols", 0) +
                    User(2, "Alice Keep", "100", "alice@127.0.0.85", "alice-pass-1", 0) +
                    User(3, "Bob Delete", "200", "bob@127.0.0.85", "bob-pass-2", -1) +
                    "[User 4]\r\nName=No Pop\r\nAddress=400\r\neMail=nopop@example.org\r\n"
                    "[XLT]\r\nCount=0\r\n");

  RunResult run = RunKestro(dir.Path(), {"pop"});
  // One mailbox that refuses the login does not change the exit code.
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_NE(std::string::npos, run.Output.find("Checking POP3 mailboxes\n")) << run.Output;
  // The text is matched byte for byte, spelling included, so it has to change together with the
  // program's message.
  EXPECT_NE(std::string::npos, run.Output.find("ERROR: Password is not accepted, server responce: "
                                               "[AUTH] Authentication failed.\n"))
      << run.Output;
  EXPECT_NE(std::string::npos, run.Output.find("2 new messages for Alice Keep\n"));
  EXPECT_NE(std::string::npos, run.Output.find("2 new messages for Bob Delete\n"));
  // Passwords must stay out of both the screen output and the log, even the one that was refused.
  const std::string log = dir.ReadFile("KESTRO.LOG");
  for (const char* password : {"not-carols", "alice-pass-1", "bob-pass-2"}) {
    EXPECT_EQ(std::string::npos, run.Output.find(password)) << password;
    EXPECT_EQ(std::string::npos, log.find(password)) << password;
  }

  EXPECT_EQ((std::vector<std::string>{"Alice Keep: for alice 1", "Alice Keep: for alice 2",
                                      "Bob Delete: for bob 1", "Bob Delete: for bob 2"}),
            Recipients(dir.Path() + "/netmail"));
  StoredNetmail first =
      ReadNetmail(dir.Path() + "/netmail/" + NetmailNames(dir.Path() + "/netmail")[0]);
  // The CR LF before the dot matters: had the doubled dot been left in, the text would read
  // "\r\n..a line" and this search would miss it.
  EXPECT_NE(std::string::npos, first.Text.find("\r\n.a line with a leading dot\r\ntext\r\n"));
  EXPECT_FALSE(dir.Exists("KESTRO.POP"));

  // A failed login leaves the counter at 0, keeping moves it to the 2 messages seen, and -1 is a
  // mode that must survive the run unchanged.
  EXPECT_EQ(0, Lastread(dir, 1));
  EXPECT_EQ(2, Lastread(dir, 2));
  EXPECT_EQ(-1, Lastread(dir, 3));
  // Carol's message is still there, as nobody could log in to fetch it; Bob's two are gone from
  // the server.
  EXPECT_EQ(1, server.MessageCount("carol"));
  EXPECT_EQ(2, server.MessageCount("alice"));
  EXPECT_EQ(0, server.MessageCount("bob"));

  // A second run, in any letter case, finds nothing new.
  run = RunKestro(dir.Path(), {"Pop"});
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_NE(std::string::npos, run.Output.find("0 new messages for Alice Keep\n"));
  EXPECT_NE(std::string::npos, run.Output.find("0 new messages for Bob Delete\n"));
  EXPECT_EQ(4u, NetmailNames(dir.Path() + "/netmail").size());
  EXPECT_EQ(2, Lastread(dir, 2));
  EXPECT_EQ(2, server.MessageCount("alice"));
}

TEST(PopMode, AnUnreachableServerLeavesEverythingAsItWas) {
  NodeDir dir;
  dir.MakeDir("netmail");
  // No server is started on 127.0.0.86. The counter starts at 7 so that a reset to 0 would show.
  const std::string ini =
      "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.1\r\nUsers=1\r\n" +
      User(1, "Alice Keep", "100", "alice@127.0.0.86", "alice-pass-1", 7) + "[XLT]\r\nCount=0\r\n";
  dir.WriteFile("KESTRO.INI", ini);
  RunResult run = RunKestro(dir.Path(), {"POP"});
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_NE(std::string::npos,
            run.Output.find("Trying POP3 mail server - 127.0.0.86\n"
                            "ERROR: Could not connect to pop server 127.0.0.86\n"))
      << run.Output;
  EXPECT_EQ(7, Lastread(dir, 1));
  EXPECT_TRUE(NetmailNames(dir.Path() + "/netmail").empty());
}

TEST(PopMode, TlsSettingsFromTheConfigurationFile) {
  NodeDir dir;
  dir.MakeDir("netmail");
  TestCa ca("mail.kestro.test", {"127.0.0.237"});
  DovecotOptions options;
  options.Address = "127.0.0.237";
  options.TlsPort = 995;
  options.Cert = ca.Server.Cert;
  options.Key = ca.Server.Key;
  // There is no account for carol: user 3 must be turned away by the configuration check, before
  // any connection.
  DovecotServer server(options, {{"alice", "alice-pass-1"}, {"bob", "bob-pass-2"}});
  server.Deliver("alice", Mail("for alice 1"));
  server.Deliver("alice", Mail("for alice 2"));
  server.Deliver("bob", Mail("for bob 1"));
  // Each user has another security setting: TLS from the start with no port named, STLS on port
  // 110, and a value that is not known. The keys after each User() fall into that user's section,
  // and their letter case is varied on purpose of matching without regard to it.
  const std::string ini =
      "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.1\r\n"
      "tls ca file=" +
      ca.CaFile() + "\r\nUsers=3\r\n" +
      User(1, "Alice Keep", "100", "alice@127.0.0.237", "alice-pass-1", 0) +
      "POP Security=tls\r\nPOP UIDL=Yes\r\n" +
      User(2, "Bob Delete", "200", "bob@127.0.0.237:110", "bob-pass-2", -1) +
      "pop security=STLS\r\n" + User(3, "Carol Odd", "300", "carol@127.0.0.237", "x", 0) +
      "POP Security=SSLv3\r\n[XLT]\r\nCount=0\r\n";
  dir.WriteFile("KESTRO.INI", ini);

  RunResult run = RunKestro(dir.Path(), {"POP"});
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_NE(std::string::npos,
            run.Output.find("ERROR: `POP Security' has an unknown value for User #3, the POP3 "
                            "mailbox of this user is not checked\n"))
      << run.Output;
  EXPECT_EQ(std::string::npos, run.Output.find("carol@")) << "user 3 is not polled";
  EXPECT_EQ((std::vector<std::string>{"Alice Keep: for alice 1", "Alice Keep: for alice 2",
                                      "Bob Delete: for bob 1"}),
            Recipients(dir.Path() + "/netmail"));
  // The counter is kept up to date even when unique ids decide what is new.
  EXPECT_EQ(2, Lastread(dir, 1));
  EXPECT_EQ(0, server.MessageCount("bob"));
  EXPECT_EQ(2, server.MessageCount("alice"));
  EXPECT_TRUE(dir.Exists("KESTRO.UID"));
  for (const char* password : {"alice-pass-1", "bob-pass-2"}) {
    EXPECT_EQ(std::string::npos, run.Output.find(password)) << password;
    EXPECT_EQ(std::string::npos, dir.ReadFile("KESTRO.LOG").find(password)) << password;
  }

  // The first message goes elsewhere; a second run fetches only the new one.
  server.Remove("alice", 1);
  // The mailbox holds two messages again and POP Lastread is 2, so counting by number would find
  // nothing new; the ids tell the third message apart.
  server.Deliver("alice", Mail("for alice 3"));
  run = RunKestro(dir.Path(), {"POP"});
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_NE(std::string::npos, run.Output.find("1 new messages for Alice Keep\n")) << run.Output;
  EXPECT_EQ((std::vector<std::string>{"Alice Keep: for alice 1", "Alice Keep: for alice 2",
                                      "Bob Delete: for bob 1", "Alice Keep: for alice 3"}),
            Recipients(dir.Path() + "/netmail"));
}

TEST(PopMode, KeepModeGoesByUniqueIdsUnlessTurnedOff) {
  NodeDir dir;
  // A netmail another program stored: new ones go above it.
  dir.WriteFile("netmail/20.msg", std::string(190, '\0') + "text" + std::string(1, '\0'));
  DovecotOptions options;
  options.Address = "127.0.32.2";
  DovecotServer server(options, {{"alice", "alice-pass-1"}});
  server.Deliver("alice", Mail("one"));
  server.Deliver("alice", Mail("two"));
  // Rewrites the whole file, so the counter becomes lastread whatever the run before had stored;
  // `more` lands in the section of user 1.
  auto ini = [&](int lastread, const std::string& more) {
    dir.WriteFile("KESTRO.INI",
                  "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.1\r\n"
                  "Users=1\r\n" +
                      User(1, "Alice Keep", "100", "alice@127.0.32.2", "alice-pass-1", lastread) +
                      more + "[XLT]\r\nCount=0\r\n");
  };
  auto subjects = [&] {
    std::vector<std::string> found = Recipients(dir.Path() + "/netmail");
    // Relies on 20.msg being present and sorting first; erasing from an empty list would be
    // undefined.
    found.erase(found.begin());  // 20.msg
    return found;
  };

  // Counted by number, as asked.
  ini(0, "POP UIDL=No\r\n");
  RunResult run = RunKestro(dir.Path(), {"POP"});
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_EQ((std::vector<std::string>{"20.msg", "21.msg", "22.msg"}),
            NetmailNames(dir.Path() + "/netmail"));
  EXPECT_EQ(2, Lastread(dir, 1));
  EXPECT_FALSE(dir.Exists("KESTRO.UID"));

  // The key left out, as in the node directories of earlier versions: by ids
  // from now on, and what POP Lastread counted is not fetched again.
  ini(2, "");
  server.Deliver("alice", Mail("three"));
  run = RunKestro(dir.Path(), {"POP"});
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_NE(std::string::npos, run.Output.find("1 new messages for Alice Keep\n")) << run.Output;
  EXPECT_TRUE(dir.Exists("KESTRO.UID"));

  // Webmail deletes the first two and two more arrive: by number, the third
  // would now stand where POP Lastread points, and both new ones would be lost.
  server.Remove("alice", 1);
  // Number 1 again: once "one" is gone, "two" has moved up to its place.
  server.Remove("alice", 1);
  server.Deliver("alice", Mail("four"));
  server.Deliver("alice", Mail("five"));
  // The configuration is not rewritten before this run, which therefore starts from the counter
  // and the ids the second run left.
  run = RunKestro(dir.Path(), {"POP"});
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_NE(std::string::npos, run.Output.find("2 new messages for Alice Keep\n")) << run.Output;
  EXPECT_EQ((std::vector<std::string>{"Alice Keep: one", "Alice Keep: two", "Alice Keep: three",
                                      "Alice Keep: four", "Alice Keep: five"}),
            subjects());
  EXPECT_EQ((std::vector<std::string>{"20.msg", "21.msg", "22.msg", "23.msg", "24.msg", "25.msg"}),
            NetmailNames(dir.Path() + "/netmail"));
  // The counter follows the mailbox, which now holds three, four and five, and not the five
  // messages fetched in all.
  EXPECT_EQ(3, Lastread(dir, 1));
  EXPECT_EQ(3, server.MessageCount("alice"));
}

}  // namespace
