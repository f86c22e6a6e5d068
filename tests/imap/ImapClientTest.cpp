// The IMAP client against a real Dovecot imapd, and against scripted peers for
// the faults a real server does not produce.
#include <gtest/gtest.h>

#include <cerrno>

#include <string>
#include <vector>

#include "config/Config.h"
#include "fetch/Fetch.h"
#include "imap/ImapClient.h"
#include "net/TSocket.h"
#include "platform/Console.h"
#include "platform/FileApi.h"
#include "support/DovecotServer.h"
#include "support/FaultyFileApi.h"
#include "support/InboundNetmail.h"
#include "support/NodeDir.h"
#include "support/ScriptedPeer.h"
#include "support/TestCa.h"

namespace {

// Addresses of this file: Dovecot on 127.0.41.1-19, scripted peers on
// 127.0.41.20-39.

using Lines = std::vector<std::string>;
using Script = std::vector<PeerStep>;

// The left side is taken by value and extended, so the caller's own vector stays as it was. Used
// to join scripts and lists of expected commands.
template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Only the subject and body vary, so the tests can recognise a message by its subject, both on the
// server and as stored netmail.
std::string Mail(const std::string& subject, const std::string& body = "text\n") {
  return "From: Jane Doe <jane@example.net>\n"
         "To: alice@example.org\n"
         "Subject: " +
         subject +
         "\n"
         "Date: Mon, 14 Dec 2026 10:20:30 +0100\n"
         "\n" +
         body;
}

std::string Address(int lastOctet) {
  return "127.0.41." + std::to_string(lastOctet);
}

/// Dovecot with IMAP on 143 beside its POP3.
DovecotOptions ImapDovecot(int lastOctet, const std::string& capability = "") {
  DovecotOptions options;
  options.Address = Address(lastOctet);
  options.ImapPort = 143;
  options.ImapCapability = capability;
  return options;
}

// What Dovecot announces after the log-in, less MOVE and UIDPLUS.
const char kWithoutMoveAndUidplus[] =
    "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SEARCHRES WITHIN ESEARCH LITERAL+ "
    "NAMESPACE";

// Sets up a gateway directory and one user with an IMAP account, then lets each test change what
// it needs. Mail is kept on the server unless a test sets After.
class ImapTest : public testing::Test {
 protected:
  ImapTest() : useConsole(console) {
    SetUpGateway(dir);
    user = JohnSmith();
    user.Imap.Password = "secret";
    ServeFrom(1);
    SetSocketTimeout(3000);
  }
  // Timeout, size limit and ports are process-wide, so a value changed by one test would otherwise
  // still hold in the next.
  ~ImapTest() override {
    SetSocketTimeout(savedTimeout);
    SetFetchMessageLimit(savedLimit);
    SetImapPort(143);
    SetImapTlsPort(993);
  }

  void ServeFrom(int lastOctet) { user.Imap.Account = "alice@" + Address(lastOctet); }

  /// The log lines without their time stamps.
  Lines LogLines() const {
    Lines lines;
    const std::string log = dir.ReadFile("KESTRO.LOG");
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find("\r\n", start);
      // Relies on each log line having a stamp of 23 characters in front and CR LF at its end; end
      // + 2 steps over those two bytes.
      lines.push_back(log.substr(start + 23, end - start - 23));
      start = end + 2;
    }
    return lines;
  }

  bool Logged(const std::string& line) const {
    for (const std::string& l : LogLines())
      if (l == line) return true;
    return false;
  }

  /// The log lines that begin with `prefix`.
  Lines LoggedWith(const std::string& prefix) const {
    Lines found;
    // rfind from position 0 can match nowhere but at the start, so the same words later in a line
    // do not count.
    for (const std::string& l : LogLines())
      if (l.rfind(prefix, 0) == 0) found.push_back(l);
    return found;
  }

  // The path is relative, so this reads from the node directory that is current, which need not be
  // the fixture's own when a test makes another.
  Lines Subjects() const {
    Lines subjects;
    for (const std::string& name : NetmailNames("netmail"))
      subjects.push_back(ReadNetmail("netmail/" + name).Header.subject);
    return subjects;
  }

  // Member initialisers run before the constructor body, so these hold the values from before the
  // fixture changes them.
  const int savedTimeout = SocketTimeout();
  const int64_t savedLimit = FetchMessageLimit();
  NodeDir dir;
  platform::CapturingConsole console;
  platform::ScopedConsole useConsole;
  TUser user;
};

Lines SubjectsOf(const std::vector<std::string>& texts) {
  Lines subjects;
  for (const std::string& text : texts) {
    // The 9 is the length of "Subject: ". The first match is used, so a text must have that
    // header, and no earlier occurrence of it.
    const size_t at = text.find("Subject: ");
    subjects.push_back(text.substr(at + 9, text.find('\n', at) - at - 9));
  }
  return subjects;
}

// ---- against Dovecot ----

TEST_F(ImapTest, KeepModeFetchesEachMessageOnceWhateverAnotherClientDoes) {
  DovecotServer server(ImapDovecot(1), {{"alice", "secret"}});
  for (const char* subject : {"one", "two", "three"}) server.Deliver("alice", Mail(subject));

  // After is left at its default, so the messages stay on the server and the record in KESTRO.UID
  // is what stops a second fetch.
  PollImapUser(user);
  EXPECT_EQ((Lines{"Trying IMAP mail server - 127.0.41.1", "Connected to 127.0.41.1",
                   "3 new messages for John Smith", "Getting message 1 of 3",
                   "Getting message 2 of 3", "Getting message 3 of 3", "Connection finished"}),
            LogLines());
  EXPECT_EQ((Lines{"one", "two", "three"}), Subjects());
  EXPECT_EQ(3, user.MsgsIn);
  EXPECT_EQ(3, server.MessageCount("alice"));
  EXPECT_FALSE(dir.Exists("KESTRO.IMP"));
  // The record's key carries a protocol prefix and the folder besides the account, which keeps it
  // apart from keys made of the account alone.
  EXPECT_NE(std::string::npos, dir.ReadFile("KESTRO.UID").find(" imap:alice@127.0.41.1/INBOX"));

  // Nothing new the next time.
  PollImapUser(user);
  EXPECT_TRUE(Logged("0 new messages for John Smith"));
  EXPECT_EQ(3u, Subjects().size());

  // Another client deletes the first and a new one arrives: only that one
  // is new, and the record forgets the deleted one.
  server.Remove("alice", 1);
  server.Deliver("alice", Mail("four"));
  PollImapUser(user);
  EXPECT_TRUE(Logged("1 new messages for John Smith"));
  EXPECT_EQ((Lines{"one", "two", "three", "four"}), Subjects());
  EXPECT_EQ(3, server.MessageCount("alice"));
  const std::string record = dir.ReadFile("KESTRO.UID");
  // The new message gets UID 4, since the server does not hand out UID 1 again. Searching from the
  // CR LF before the number keeps a longer UID that ends in the same digit from matching.
  EXPECT_EQ(std::string::npos, record.find("\r\n1 imap:")) << record;
  EXPECT_NE(std::string::npos, record.find("\r\n4 imap:")) << record;
}

TEST_F(ImapTest, DeleteAndMoveLetMessagesGoOnlyOnceStored) {
  struct Case {
    std::string name;
    std::string after;
    std::string capability;  // empty: Dovecot's own, with MOVE and UIDPLUS
    int messages;
  };
  // Seventy messages need more than one batch, so letting go must work between batches too. The
  // reduced capability list takes the client down the path without either extension, which has to
  // end in the same state.
  const std::vector<Case> cases = {
      {"delete", "Delete", "", 3},
      {"delete in two batches", "Delete", "", 70},
      {"delete without UIDPLUS", "Delete", kWithoutMoveAndUidplus, 3},
      {"move", "Move Archive", "", 3},
      {"move without MOVE and UIDPLUS", "Move Archive", kWithoutMoveAndUidplus, 70},
  };
  int octet = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and a new address for each case keep netmail and mailboxes from earlier
    // cases out of the counts.
    NodeDir caseDir;
    SetUpGateway(caseDir);
    DovecotServer server(ImapDovecot(octet, c.capability), {{"alice", "secret"}});
    ServeFrom(octet++);
    server.CreateFolder("alice", "Archive");
    Lines expected;
    for (int n = 1; n <= c.messages; ++n) {
      server.Deliver("alice", Mail("m" + std::to_string(n)));
      expected.push_back("m" + std::to_string(n));
    }
    // The call has two results: it returns the mode and puts the folder name in MoveTo, so "Move
    // Archive" leaves Archive there.
    user.Imap.After = ParseImapAfter(c.after, user.Imap.MoveTo);
    PollImapUser(user);
    Lines subjects;
    for (const std::string& name : NetmailNames("netmail"))
      subjects.push_back(ReadNetmail("netmail/" + name).Header.subject);
    EXPECT_EQ(expected, subjects);
    EXPECT_EQ(0, server.MessageCount("alice"));
    if (c.after == "Delete") {
      EXPECT_TRUE(server.MessagesIn("alice", "Archive").empty());
    } else {
      // Comparing the whole list also catches a message that was moved twice or out of order,
      // which the empty inbox alone would not show.
      EXPECT_EQ(expected, SubjectsOf(server.MessagesIn("alice", "Archive")));
    }
    // Messages that leave the server need no record of fetched ids, so none is written.
    EXPECT_FALSE(caseDir.Exists("KESTRO.UID"));
  }
}

TEST_F(ImapTest, ARebuiltFolderIsFetchedOnceMoreWithAWarning) {
  DovecotServer server(ImapDovecot(8), {{"alice", "secret"}});
  ServeFrom(8);
  server.Deliver("alice", Mail("one"));
  server.Deliver("alice", Mail("two"));
  PollImapUser(user);
  ASSERT_EQ((Lines{"one", "two"}), Subjects());

  // Under a new UIDVALIDITY the recorded UIDs no longer identify the same messages. The client
  // cannot tell which it already has, and fetches both again.
  server.RebuildInbox("alice");
  PollImapUser(user);
  EXPECT_EQ((Lines{"WARNING: The imap folder INBOX of alice@127.0.41.8 has a new UIDVALIDITY, "
                   "its messages are fetched once more"}),
            LoggedWith("WARNING:"));
  EXPECT_EQ((Lines{"one", "two", "one", "two"}), Subjects());
  // And once only.
  PollImapUser(user);
  // The second poll has stored the new UIDVALIDITY with its ids, so the third finds them known:
  // still two plus two netmails.
  EXPECT_EQ(4u, Subjects().size());
}

TEST_F(ImapTest, AMissingFolderLosesNothing) {
  DovecotServer server(ImapDovecot(9), {{"alice", "secret"}});
  ServeFrom(9);
  server.Deliver("alice", Mail("one"));

  user.Imap.Folder = "Nowhere";
  // Delete is set on purpose: a failed SELECT must end the work before anything is fetched or
  // removed.
  user.Imap.After = ImapAfterMode::Delete;
  PollImapUser(user);
  const Lines errors = LoggedWith("ERROR:");
  ASSERT_EQ(1u, errors.size());
  // A result of 0 from find means the line starts with this text; what follows is the server's own
  // wording and is not compared.
  EXPECT_EQ(0u, errors[0].find("ERROR: The imap folder Nowhere cannot be selected, server "
                               "response: "))
      << errors[0];
  EXPECT_TRUE(Subjects().empty());

  // A Move whose folder is missing: the netmail is stored, the message stays.
  user.Imap.Folder = "INBOX";
  user.Imap.After = ParseImapAfter("Move Nowhere", user.Imap.MoveTo);
  PollImapUser(user);
  // The netmail is stored before the move is tried, so a failing move leaves a copy on both sides
  // and loses nothing.
  EXPECT_EQ((Lines{"one"}), Subjects());
  EXPECT_EQ(1, server.MessageCount("alice"));
  EXPECT_EQ(1u, LoggedWith("ERROR: The messages cannot be moved to Nowhere").size());
}

TEST_F(ImapTest, AMessageOverTheBoundStaysOnTheServer) {
  DovecotServer server(ImapDovecot(10), {{"alice", "secret"}});
  ServeFrom(10);
  server.Deliver("alice", Mail("small"));
  // The body alone is 4000 bytes against a limit of 2000. It sits between two small messages to
  // show that skipping it does not stop the one behind it.
  server.Deliver("alice", Mail("large", std::string(4000, 'x') + "\n"));
  server.Deliver("alice", Mail("after"));
  SetFetchMessageLimit(2000);
  user.Imap.After = ImapAfterMode::Delete;
  PollImapUser(user);
  EXPECT_EQ((Lines{"small", "after"}), Subjects());
  EXPECT_EQ((Lines{"large"}), SubjectsOf(server.Messages("alice")));
  EXPECT_EQ((Lines{"ERROR: Message UID 2 is larger than 2000 bytes, it stays on the server"}),
            LoggedWith("ERROR:"));
}

TEST_F(ImapTest, ClearTextLogInsStayOnThisMachine) {
  // No server is started here. The error is the sole log line, without "Trying", so the refusal
  // comes before any connection. The other tests log in without TLS because their addresses are
  // loopback ones.
  user.Imap.Account = "alice@imap.example.org";
  PollImapUser(user);
  EXPECT_EQ((Lines{"ERROR: IMAP Security=None would send the password to imap.example.org in "
                   "the clear, the IMAP mailbox of John Smith(100) is not checked; set IMAP "
                   "Security=STARTTLS or TLS"}),
            LogLines());
}

TEST_F(ImapTest, AUserWithPopAndImapIsSkipped) {
  NetmailPath = "netmail";
  // The list is global and gets its own copy of the user, so the POP settings below do not touch
  // the fixture's user.
  UserList.push_back(std::make_unique<TUser>(user));
  UserList.back()->Pop = "alice@127.0.41.11";
  UserList.back()->PopPassword = "secret";
  CheckMailboxes();
  EXPECT_EQ((Lines{"Checking POP3 and IMAP mailboxes",
                   "ERROR: John Smith(100) has both POP and IMAP, neither mailbox is checked"}),
            LogLines());
  // Later tests in the same process would otherwise find this user in the list.
  UserList.clear();
}

TEST_F(ImapTest, NothingIsDeletedWhoseNetmailIsNotSafe) {
  DovecotServer server(ImapDovecot(14), {{"alice", "secret"}});
  ServeFrom(14);
  for (const char* subject : {"one", "two"}) server.Deliver("alice", Mail(subject));
  user.Imap.After = ImapAfterMode::Delete;
  struct Case {
    std::string name;
    FaultyFileApi::Operation operation;
    std::string file;
    std::string error;
  };
  // The faults hit three successive steps: saving the fetched mail, writing the netmail, and
  // syncing its directory. In the last the file is written, but its directory entry may not
  // survive a crash, so the message still counts as not converted.
  const std::vector<Case> cases = {
      {"the work file", FaultyFileApi::kWrite, "KESTRO.IMP",
       "ERROR: Could not write the output file KESTRO.IMP, error no: " + std::to_string(ENOSPC)},
      {"the netmail", FaultyFileApi::kWrite, ".NM$", "ERROR: Message UID 1 could not be converted"},
      {"the netmail directory", FaultyFileApi::kSyncDirectory, "netmail",
       "ERROR: Message UID 1 could not be converted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server and directory serve all cases, so the log is emptied to keep an earlier case's
    // error from satisfying this one.
    dir.WriteFile("KESTRO.LOG", "");
    {
      FaultyFileApi disk;
      disk.Fail(c.operation, c.file, ENOSPC);
      // Declared after the faulty file API so that it is undone first. The block ends before the
      // checks, which then read with the normal file functions.
      platform::ScopedFileApi use(disk);
      PollImapUser(user);
    }
    // Both messages must remain, which is also what the next case starts from.
    EXPECT_EQ(2, server.MessageCount("alice"));
    EXPECT_FALSE(Logged("2 messages deleted from server"));
    EXPECT_NE(std::string::npos, dir.ReadFile("KESTRO.LOG").find(c.error))
        << dir.ReadFile("KESTRO.LOG");
    EXPECT_FALSE(dir.Exists("KESTRO.IMP"));
  }
}

// ---- TLS ----

const TestCa& ImapCa() {
  // Made on first use and then shared by the TLS tests. The certificate has to name the addresses
  // used, since verification is switched on.
  static TestCa ca("mail.kestro.test", {"127.0.41.12", "127.0.41.13"});
  return ca;
}

// Adds certificate checking to the base fixture. The base constructor runs first, so the password
// set here replaces its simple one with a text that would not turn up in a log by chance.
class ImapTlsTest : public ImapTest {
 protected:
  ImapTlsTest() {
    TlsVerify = true;
    TlsCaFile = ImapCa().CaFile();
    user.Imap.Password = "Pa55-word-of-alice";
  }
  // Both settings are global; without this, later tests would keep using this CA file.
  ~ImapTlsTest() override {
    TlsVerify = true;
    TlsCaFile.clear();
  }
};

TEST_F(ImapTlsTest, ImplicitTlsAndStartTlsFetchFromDovecot) {
  DovecotOptions options = ImapDovecot(12);
  options.Cert = ImapCa().Server.Cert;
  options.Key = ImapCa().Server.Key;
  // The same server offers TLS from the first byte on this port and STARTTLS on 143, so both modes
  // meet the same mailbox and certificate.
  options.ImapTlsPort = 993;
  DovecotServer server(options, {{"alice", user.Imap.Password}});
  ServeFrom(12);
  server.Deliver("alice", Mail("one"));
  user.Imap.Security = ImapSecurityMode::Tls;
  user.Imap.After = ImapAfterMode::Delete;
  PollImapUser(user);
  EXPECT_EQ((Lines{"one"}), Subjects());
  EXPECT_TRUE(LoggedWith("ERROR:").empty()) << server.Log();

  server.Deliver("alice", Mail("two"));
  // After is still Delete from the first poll, so the mailbox must be empty again at the end.
  user.Imap.Security = ImapSecurityMode::StartTls;
  PollImapUser(user);
  EXPECT_EQ((Lines{"one", "two"}), Subjects());
  EXPECT_EQ(0, server.MessageCount("alice"));
  EXPECT_TRUE(LoggedWith("ERROR:").empty());
  EXPECT_EQ(std::string::npos, dir.ReadFile("KESTRO.LOG").find(user.Imap.Password));

  // The check logs in the same way and finds the folder.
  ImapCheckResult result;
  EXPECT_TRUE(CheckImapServer(user, result));
  EXPECT_TRUE(result.LoggedIn);
  EXPECT_FALSE(result.TlsProtocol.empty());
  // The log-in still works, so the false result comes from the target folder alone: the check
  // looks at the folder to move to as well.
  user.Imap.After = ParseImapAfter("Move Missing", user.Imap.MoveTo);
  EXPECT_FALSE(CheckImapServer(user, result));
  EXPECT_EQ(1u, LoggedWith("ERROR: The imap folder Missing cannot be found").size());
}

TEST_F(ImapTlsTest, StartTlsNotOfferedIsAnErrorNeverAFallBack) {
  // No certificate is given, so this server has no STARTTLS to announce.
  DovecotServer server(ImapDovecot(13), {{"alice", user.Imap.Password}});
  ServeFrom(13);
  server.Deliver("alice", Mail("one"));
  user.Imap.Security = ImapSecurityMode::StartTls;
  PollImapUser(user);
  EXPECT_EQ((Lines{"ERROR: The imap server 127.0.41.13 does not offer STARTTLS"}),
            LoggedWith("ERROR:"));
  EXPECT_TRUE(Subjects().empty());
  // The server's own log shows that no log-in as alice took place, so the refusal came before the
  // password was sent.
  EXPECT_EQ(std::string::npos, server.Log().find("Login: user=<alice>"));
}

// ---- scripted peers ----

/// A greeting, CAPABILITY, LOGIN, CAPABILITY (with `caps`), SELECT of two
/// messages and their listing, 40 bytes each; the next line read is the
/// batch's UID FETCH.
Script UpToTheFetch(const std::string& caps = "IMAP4rev1 UIDPLUS") {
  // The tags K1 to K5 tie the script to the exact number of commands, so one command more or less
  // in the client breaks the tests built on it. The unknown response carries a literal: its five
  // bytes must be skipped by count, or "hello" would be read as a response of its own.
  return {Say("* OK ready\r\n"),
          ReadLine(),
          Say("* CAPABILITY IMAP4rev1\r\nK1 OK done\r\n"),
          ReadLine(),
          Say("K2 OK logged in\r\n"),
          ReadLine(),
          Say("* CAPABILITY " + caps + "\r\nK3 OK done\r\n"),
          ReadLine(),
          Say("* 2 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n* XUNKNOWN {5}\r\nhello\r\n"
              "K4 OK [READ-WRITE] selected\r\n"),
          ReadLine(),
          Say("* 1 FETCH (UID 11 RFC822.SIZE 40)\r\n* 2 FETCH (UID 12 RFC822.SIZE 40)\r\n"
              "K5 OK done\r\n"),
          ReadLine()};
}

/// The start of a message's literal, then `text` a byte at a time, each after
/// a pause of `milliseconds`.
Script Trickle(const std::string& text, int milliseconds) {
  // Forty bytes are announced but the given text may be shorter. With 17 characters at 100 ms the
  // client sees about 10 bytes a second, and no single pause reaches its timeout of 300.
  Script steps{Say("* 1 FETCH (UID 11 BODY[] {40}\r\n")};
  for (char c : text) {
    steps.push_back(Pause(milliseconds));
    steps.push_back(Say(std::string(1, c)));
  }
  return steps;
}

// 10 for the subject, 4 for two line ends, 24 for the text and 2 for the last line end. The
// scripted listing announces this size, so the two must change together.
const std::string kBody = "Subject: a\r\n\r\n" + std::string(24, 'x') + "\r\n";  // 40 bytes

// The count in braces covers the body alone; the closing bracket and line end come after it and
// belong to the response.
std::string Literal(int sequence, int uid, const std::string& body = kBody) {
  return "* " + std::to_string(sequence) + " FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " +
         std::to_string(body.size()) + " BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
         ")\r\n";
}

Lines CommandsOf(ScriptedPeer& peer) {
  Lines lines;
  const std::string bytes = peer.Finish();
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find("\r\n", start);
    // A last piece without a line end is kept as a line, so an unfinished command shows up in the
    // comparison.
    if (end == std::string::npos) end = bytes.size();
    lines.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TEST_F(ImapTest, AScriptedSessionDeletesOnlyWhatIsStored) {
  // The FETCH with flags alone stands between the two messages and must not be taken for one. Both
  // EXPUNGE responses say 1 because the second message moves up once the first is gone.
  ScriptedPeer peer(Address(20), 143,
                    UpToTheFetch() + Script{Say(Literal(1, 11) + "* 2 FETCH (FLAGS (\\Seen))\r\n" +
                                                Literal(2, 12) + "K6 OK done\r\n"),
                                            ReadLine(), Say("K7 OK\r\n"), ReadLine(),
                                            Say("* 1 EXPUNGE\r\n* 1 EXPUNGE\r\nK8 OK\r\n"),
                                            ReadLine(), Say("* BYE bye\r\nK9 OK\r\n")});
  ServeFrom(20);
  user.Imap.After = ImapAfterMode::Delete;
  PollImapUser(user);
  // BODY.PEEK reads without setting the Seen flag. The delete commands follow the whole fetch, and
  // UID EXPUNGE names its range, so messages that another client marked as deleted are not removed
  // with them.
  EXPECT_EQ(
      (Lines{"K1 CAPABILITY", "K2 LOGIN \"alice\" \"secret\"", "K3 CAPABILITY",
             "K4 SELECT \"INBOX\"", "K5 UID FETCH 1:* (UID RFC822.SIZE)",
             "K6 UID FETCH 11:12 (UID RFC822.SIZE BODY.PEEK[])",
             "K7 UID STORE 11:12 +FLAGS.SILENT (\\Deleted)", "K8 UID EXPUNGE 11:12", "K9 LOGOUT"}),
      CommandsOf(peer));
  EXPECT_EQ((Lines{"a", "a"}), Subjects());
  EXPECT_TRUE(Logged("2 messages deleted from server"));
  EXPECT_TRUE(LoggedWith("ERROR:").empty());
}

TEST_F(ImapTest, AHostilePeerCostsNoMessage) {
  struct Case {
    std::string name;
    Script fault;  // after the batch's UID FETCH
    size_t netmails;
    std::string error;  // the start of the one error line
    bool logout;        // whether the session still ends with LOGOUT
  };
  // A message that was complete before the fault is kept, as with the BYE after the first one.
  // After the plain NO both sides are still in step, so K7 can be a LOGOUT; in the other cases the
  // connection is closed or its position in the stream is lost.
  const std::vector<Case> cases = {
      {"BYE mid-fetch",
       {Say(Literal(1, 11) + "* BYE going down\r\n"), HangUp()},
       1,
       "ERROR: The imap server ended the session, server response: going down",
       false},
      {"NO to the fetch",
       {Say("K6 NO [SERVERBUG] cannot\r\n"), ReadLine(), Say("K7 OK\r\n")},
       0,
       "ERROR: The messages cannot be fetched, server response: [SERVERBUG] cannot",
       true},
      {"a huge literal",
       {Say("* 1 FETCH (UID 11 BODY[] {99999999999}\r\n"), Flood("x", 100000)},
       0,
       "ERROR: A message of 99999999999 bytes comes, more than 65536 bytes, connection dropped",
       false},
      {"a literal too large to count",
       {Say("* 1 FETCH (UID 11 BODY[] {999999999999999999999}\r\n")},
       0,
       "ERROR: The imap server sent a response that cannot be read, connection dropped",
       false},
      {"a stall mid-literal",
       {Say("* 1 FETCH (UID 11 BODY[] {40}\r\nSubject: a\r\n"), Pause(3000)},
       0,
       "ERROR: The imap server stopped sending in the middle of a message, connection dropped",
       false},
      {"a trickle mid-literal", Trickle("Subject: trickled", 100), 0,
       "ERROR: A message arrives slower than 1024 bytes a second, connection dropped", false},
      {"an endless line",
       {Flood("y", 200000)},
       0,
       "ERROR: A response of the imap server is longer than 65536 characters, connection "
       "dropped",
       false},
      {"a response out of turn",
       {Say("K99 OK what\r\n")},
       0,
       "ERROR: The imap server sent a response out of turn, connection dropped",
       false},
  };
  int octet = 21;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDir caseDir;
    SetUpGateway(caseDir);
    // The short timeout makes the stall of 3000 ten times too long, while the pauses of 100 in the
    // trickle stay below it and must be caught by the rate check.
    SetSocketTimeout(300);
    // The huge literal is refused by its announced size, 99999999999 against 65536, without
    // waiting for the bytes.
    SetFetchMessageLimit(65536);
    ScriptedPeer peer(Address(octet), 143, UpToTheFetch() + c.fault);
    ServeFrom(octet++);
    user.Imap.After = ImapAfterMode::Delete;
    PollImapUser(user);
    const Lines commands = CommandsOf(peer);
    // Messages cut off by the fault must not become netmails, not even in part.
    EXPECT_EQ(c.netmails, NetmailNames("netmail").size());
    const std::string log = caseDir.ReadFile("KESTRO.LOG");
    EXPECT_NE(std::string::npos, log.find(c.error)) << log;
    EXPECT_EQ(std::string::npos, log.find("deleted from server")) << log;
    bool logout = false;
    // The user is set to Delete, so a STORE or EXPUNGE here would remove mail that may not have
    // been stored.
    for (const std::string& command : commands) {
      EXPECT_EQ(std::string::npos, command.find("STORE")) << command;
      EXPECT_EQ(std::string::npos, command.find("EXPUNGE")) << command;
      if (command.find("LOGOUT") != std::string::npos) logout = true;
    }
    EXPECT_EQ(c.logout, logout);
    EXPECT_FALSE(caseDir.Exists("KESTRO.IMP"));
  }
}

TEST_F(ImapTest, LogInsByMechanismAndWhatTheServerOffers) {
  struct Case {
    std::string name;
    std::string auth;
    std::string password;
    std::string caps;  // before the log-in
    Script exchange;   // after the first CAPABILITY, up to the tagged response
    Lines commands;    // after "K1 CAPABILITY"
    std::string error;
  };
  const std::string refusal = "K2 NO [AUTHENTICATIONFAILED] Invalid credentials\r\n";
  // In the first case the server answers the credentials with a second challenge, and the client
  // must send an empty line before the tagged NO arrives. With SASL-IR the credentials go in the
  // command line, which saves one exchange. LOGINDISABLED rules out LOGIN, so PLAIN is used even
  // though the server does not list it.
  const std::vector<Case> cases = {
      {"XOAUTH2 refused with an error challenge",
       "XOAUTH2",
       "tok-123",
       "IMAP4rev1 AUTH=PLAIN",
       {ReadLine(), Say("+ \r\n"), ReadLine(), Say("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"), ReadLine(),
        Say(refusal)},
       {"K2 AUTHENTICATE XOAUTH2", "dXNlcj1hbGljZQFhdXRoPUJlYXJlciB0b2stMTIzAQE=", "", "K3 LOGOUT"},
       "ERROR: The XOAUTH2 log-in as alice is not accepted, server response: "
       "[AUTHENTICATIONFAILED] Invalid credentials"},
      {"OAUTHBEARER in the command itself",
       "oauthbearer",
       "tok-123",
       "IMAP4rev1 SASL-IR",
       {ReadLine(), Say(refusal)},
       {"K2 AUTHENTICATE OAUTHBEARER "
        "bixhPWFsaWNlLAFob3N0PTEyNy4wLjQxLjMyAXBvcnQ9MTQzAWF1dGg9QmVhcmVyIHRvay0xMjMBAQ==",
        "K3 LOGOUT"},
       "ERROR: The OAUTHBEARER log-in as alice is not accepted"},
      {"LOGINDISABLED takes AUTHENTICATE PLAIN",
       "",
       "p\xC3\xA4ss",
       "IMAP4rev1 LOGINDISABLED",
       {ReadLine(), Say("+ \r\n"), ReadLine(), Say(refusal)},
       {"K2 AUTHENTICATE PLAIN", "AGFsaWNlAHDDpHNz", "K3 LOGOUT"},
       "ERROR: The log-in as alice is not accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDir caseDir;
    SetUpGateway(caseDir);
    // Each exchange ends in a refusal, so the next line is the LOGOUT tagged K3 and no mailbox is
    // ever selected.
    ScriptedPeer peer(
        Address(32), 143,
        Script{Say("* OK ready\r\n"), ReadLine(), Say("* CAPABILITY " + c.caps + "\r\nK1 OK\r\n")} +
            c.exchange + Script{ReadLine(), Say("* BYE\r\nK3 OK\r\n")});
    ServeFrom(32);
    user.Imap.Auth = c.auth;
    user.Imap.Password = c.password;
    PollImapUser(user);
    EXPECT_EQ(Lines{"K1 CAPABILITY"} + c.commands, CommandsOf(peer));
    const std::string log = caseDir.ReadFile("KESTRO.LOG");
    EXPECT_NE(std::string::npos, log.find(c.error)) << log;
    EXPECT_EQ(std::string::npos, log.find(c.password)) << log;
    // Nor the answers in base64, whole or in the command.
    for (const std::string& command : c.commands) {
      // Takes the last word of a command. A line without a space is taken whole, because npos + 1
      // is 0.
      const std::string answer = command.substr(command.rfind(' ') + 1);
      // Short words such as PLAIN or XOAUTH2 are no credentials and may well appear in an error
      // line, so they are left out of the search.
      if (answer.size() > 12) {
        EXPECT_EQ(std::string::npos, log.find(answer)) << log;
      }
    }
  }
}

TEST_F(ImapTest, BytesBehindTheStartTlsResponseEndTheSession) {
  // The extra response is sent together with the OK, still in clear text. If it were kept in the
  // buffer, the client could later take it for something said under TLS.
  ScriptedPeer peer(
      Address(30), 143,
      {Say("* OK ready\r\n"), ReadLine(), Say("* CAPABILITY IMAP4rev1 STARTTLS\r\nK1 OK\r\n"),
       ReadLine(), Say("K2 OK begin TLS\r\n* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n")});
  ServeFrom(30);
  user.Imap.Security = ImapSecurityMode::StartTls;
  PollImapUser(user);
  // The list would also show the start of a TLS handshake, so the client sent nothing at all after
  // STARTTLS.
  EXPECT_EQ((Lines{"K1 CAPABILITY", "K2 STARTTLS"}), CommandsOf(peer));
  EXPECT_EQ((Lines{"ERROR: The imap server 127.0.41.30 sent data behind its STARTTLS response, "
                   "connection dropped"}),
            LoggedWith("ERROR:"));
}

}  // namespace
