// The POP3 client against a real Dovecot, and against scripted peers for the
// faults a real server does not produce.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/Config.h"
#include "fetch/Fetch.h"
#include "inbound/Inbound.h"
#include "net/TSocket.h"
#include "net/WinSock.h"
#include "platform/Console.h"
#include "platform/FileApi.h"
#include "pop3/PopClient.h"
#include "support/DovecotServer.h"
#include "support/FaultyFileApi.h"
#include "support/InboundNetmail.h"
#include "support/NodeDir.h"
#include "support/ScriptedPeer.h"
#include "support/TestCa.h"

namespace {

// Addresses 127.0.0.N of this file: Dovecot 70-77, 87, 88, 226-228, 230, 231,
// 235, 236, 238 and 239 (and ::1 on ports 10110 and 10995), scripted peers 78-86,
// 89, 229, 232 and 233. Also Dovecot on 127.0.32.1, scripted peers on
// 127.0.32.3 and 127.0.32.4.

using Script = std::vector<PeerStep>;

/// Scripts and command lists, one after the other.
template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
  // The left operand comes in by value, so this appends to a private copy and the caller's vector
  // stays as it was. That lets shared pieces such as `quitted` be reused in several cases, and
  // lets chains like LogIn(2) + Script{...} grow from left to right.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// Greeting, USER, PASS and STAT accepted; STAT answered with `statReply`.
Script LogIn(const std::string& statReply) {
  // The script is written from the peer's side: each ReadLine takes one client command and the Say
  // after it is the answer. The greeting comes first without a command, then the three ReadLines
  // stand for USER, PASS and STAT. A test adds what follows, beginning with the answer to LIST or
  // UIDL.
  return {Say("+OK ready\r\n"),     ReadLine(), Say("+OK\r\n"), ReadLine(),
          Say("+OK logged in\r\n"), ReadLine(), Say(statReply)};
}

/// The answer to LIST: messages 1 to `count`, 100 bytes each.
Script Listing(int count) {
  std::string listing = "+OK " + std::to_string(count) + " messages\r\n";
  // With a count of 2 the peer sends "+OK 2 messages", "1 100", "2 100" and then the lone dot that
  // ends the listing. The 100 is only what is announced: the texts sent later have other lengths,
  // and the client is not expected to object as long as they stay under the message limit.
  for (int n = 1; n <= count; ++n) listing += std::to_string(n) + " 100\r\n";
  return {ReadLine(), Say(listing + ".\r\n")};
}

/// Logged in, with `count` messages listed.
Script LogIn(int count) {
  // Builds a STAT reply that agrees with the listing: LogIn(3) answers "+OK 3 300" and then lists
  // three messages of 100 bytes. Cases that need the two to disagree, or that put UIDL between
  // STAT and LIST, use the string overload and add their own listing.
  return LogIn("+OK " + std::to_string(count) + " " + std::to_string(count * 100) + "\r\n") +
         Listing(count);
}

/// `bytes` sent in pieces of `piece` bytes, each its own packet.
Script Pieces(const std::string& bytes, size_t piece) {
  Script steps;
  // `piece` must not be zero, or the loop would not advance. The last piece may be shorter,
  // because substr stops at the end: "+OK\r\n" in pieces of 2 becomes "+O", "K\r" and "\n". The
  // short pause after each piece keeps the next one from being joined to it on the way.
  for (size_t at = 0; at < bytes.size(); at += piece) {
    steps.push_back(Say(bytes.substr(at, piece)));
    steps.push_back(Pause(2));
  }
  return steps;
}

/// The command lines a peer received.
std::vector<std::string> CommandsOf(ScriptedPeer& peer) {
  std::vector<std::string> lines;
  // Finish() hands over everything the client sent, so this belongs after PollUser has returned.
  // No bytes give an empty list, which is what a client that was refused at the greeting should
  // leave behind.
  const std::string bytes = peer.Finish();
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find("\r\n", start);
    // A rest without a line end still becomes a last entry, so a command cut short shows up in the
    // comparison. `start` then lands beyond the size and the loop ends.
    if (end == std::string::npos) end = bytes.size();
    lines.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  // Ends each line with a newline, for readable failure messages and for searching all commands at
  // once with a single find.
  std::string joined;
  for (const std::string& line : lines) joined += line + "\n";
  return joined;
}

ScriptedPeer PopPeer(int lastOctet, Script script) {
  // Port 110 is where the client goes when the POP value names no port, which is how PopFrom
  // writes it. The same last octet therefore has to be given here and to PopFrom, or the client
  // would look for the peer at another address.
  return ScriptedPeer("127.0.0." + std::to_string(lastOctet), 110, std::move(script));
}

std::string Mail(const std::string& subject, const std::string& body) {
  // Lines end in a bare newline, the form in which the tests deliver mail to Dovecot. Where a
  // scripted peer sends the result itself, the body has to end with a line end, because the
  // closing dot is appended directly behind it and counts only at the start of a line.
  return "From: Jane Doe <jane@example.net>\n"
         "To: alice@example.org\n"
         "Subject: " +
         subject +
         "\n"
         "Date: Mon, 14 Dec 2026 10:20:30 +0100\n"
         "\n" +
         body;
}

// Fixture for the tests that poll one user. It sets up a gateway directory, captures the console
// and prepares a user whose fields a test then adjusts: PopLastread of 0 or more means keep mode,
// -1 means delete mode. A test starts its server or peer, calls PollUser, and checks the log, the
// stored netmails, the user's counters and what is left on the server.
class PopTest : public testing::Test {
 protected:
  PopTest() : useConsole(console) {
    SetUpGateway(dir);
    // The user starts in keep mode with nothing fetched yet. The address belongs to the first
    // Dovecot test; tests with a server elsewhere call PopFrom or set user.Pop themselves.
    user = JohnSmith();
    user.Pop = "alice@127.0.0.70";
    user.PopPassword = "secret";
    // The tests of counting by number; those of unique ids turn them on.
    user.PopUidl = false;
    // Bounds how long a poll can hang on a peer that stays silent. Tests that wait for the
    // time-out on purpose shorten it, and the one with very long listings raises it.
    SetSocketTimeout(3000);
  }
  ~PopTest() override {
    // The time-out and the message limit are process-wide settings, so they are put back here;
    // otherwise a test that lowers the limit to 64 KB would change the outcome of later ones.
    SetSocketTimeout(savedTimeout);
    SetPopMessageLimit(savedLimit);
  }

  void PopFrom(int lastOctet) { user.Pop = "alice@127.0.0." + std::to_string(lastOctet); }

  /// The log lines without their time stamps.
  std::vector<std::string> LogLines() const {
    // Each log line is taken to be a 23-character time stamp, the text and a CRLF. For a line of
    // 30 characters beginning at 0, `end` is 30, the text is substr(23, 7), and the next line
    // starts at 32. The loop relies on the last line being terminated too. An empty log gives no
    // lines, so clearing the file gives a test a fresh start.
    std::vector<std::string> lines;
    const std::string log = dir.ReadFile("KESTRO.LOG");
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find("\r\n", start);
      lines.push_back(log.substr(start + 23, end - start - 23));
      start = end + 2;
    }
    return lines;
  }

  bool Logged(const std::string& line) const {
    // Compares whole lines, so "0 new messages for John Smith" is not satisfied by a line that
    // begins with 10. It searches everything logged since the file was last emptied, which is why
    // tests that poll repeatedly clear KESTRO.LOG before a check that an earlier poll could
    // already satisfy.
    for (const std::string& l : LogLines())
      if (l == line) return true;
    return false;
  }

  std::vector<StoredNetmail> Netmails() const {
    // Netmails come back in the order of NetmailNames, and tests compare them with the order of
    // delivery, so the names have to sort in the order of storing. The path is relative: the tests
    // run with the node directory as the working directory.
    std::vector<StoredNetmail> netmails;
    for (const std::string& name : NetmailNames("netmail"))
      netmails.push_back(ReadNetmail("netmail/" + name));
    return netmails;
  }

  std::vector<std::string> Subjects() const {
    std::vector<std::string> subjects;
    for (const StoredNetmail& netmail : Netmails()) subjects.push_back(netmail.Header.subject);
    return subjects;
  }

  // Declaration order matters here. The two saved values are initialised before the constructor
  // body changes the settings, and `console` must exist before `useConsole` refers to it.
  // Destruction runs the other way round, so the redirection ends while the captured console still
  // exists.
  const int savedTimeout = SocketTimeout();
  const int64_t savedLimit = PopMessageLimit();
  NodeDir dir;
  platform::CapturingConsole console;
  platform::ScopedConsole useConsole;
  TUser user;
};

using Lines = std::vector<std::string>;

// ---- against Dovecot ----

TEST_F(PopTest, KeepModeFetchesOnlyNewMessagesAndLeavesThemOnTheServer) {
  // In keep mode the number of new messages is the server's count less PopLastread: 3 - 0 on the
  // first run, 3 - 3 on the second, 4 - 3 after the later delivery. That last message is number 4
  // on the server but is logged as "1 of 1", since the log counts the new ones.
  DovecotServer server(70);
  for (const char* subject : {"one", "two", "three"})
    server.Deliver("alice", Mail(subject, "text\n"));

  PollUser(user);
  EXPECT_EQ((Lines{"Trying POP3 mail server - 127.0.0.70", "Connected to 127.0.0.70",
                   "3 new messages for John Smith", "Getting message 1 of 3",
                   "Getting message 2 of 3", "Getting message 3 of 3", "Connection finished"}),
            LogLines());
  EXPECT_EQ((Lines{"one", "two", "three"}), Subjects());
  EXPECT_EQ(3, user.PopLastread);
  EXPECT_TRUE(user.Changed);
  EXPECT_EQ(3, server.MessageCount("alice"));
  EXPECT_FALSE(dir.Exists("KESTRO.POP"));
  EXPECT_EQ(3, user.MsgsIn);

  // The next run finds nothing new; a later delivery is counted from there.
  user.Changed = false;
  // Changed was cleared before this run, so it shows whether an idle poll marks the user as
  // modified. It must stay false when PopLastread does not move.
  PollUser(user);
  EXPECT_TRUE(Logged("0 new messages for John Smith"));
  EXPECT_EQ(3u, Netmails().size());
  EXPECT_EQ(3, user.PopLastread);
  EXPECT_FALSE(user.Changed);

  server.Deliver("alice", Mail("four", "text\n"));
  PollUser(user);
  EXPECT_TRUE(Logged("1 new messages for John Smith"));
  EXPECT_TRUE(Logged("Getting message 1 of 1"));
  EXPECT_EQ((Lines{"one", "two", "three", "four"}), Subjects());
  EXPECT_EQ(4, user.PopLastread);
}

TEST_F(PopTest, KeepModeBeyondTheServerCountFetchesNothing) {
  DovecotServer server(87);
  PopFrom(87);
  for (const char* subject : {"one", "two", "three"})
    server.Deliver("alice", Mail(subject, "text\n"));
  // Lastread is ahead of the mailbox, as after messages were removed elsewhere. The difference 3 -
  // 5 is logged as it comes out, -2, nothing is fetched, and Lastread stays at 5 instead of being
  // pulled back to 3.
  user.PopLastread = 5;
  PollUser(user);
  EXPECT_TRUE(Logged("-2 new messages for John Smith"));
  EXPECT_TRUE(Logged("Connection finished"));
  EXPECT_TRUE(Netmails().empty());
  EXPECT_EQ(5, user.PopLastread);
  EXPECT_FALSE(user.Changed);
}

TEST_F(PopTest, DeleteModeEmptiesTheMailbox) {
  DovecotServer server(71);
  PopFrom(71);
  for (const char* subject : {"one", "two"}) server.Deliver("alice", Mail(subject, "text\n"));
  // -1 selects delete mode: every message on the server counts as new and is deleted once stored.
  // The value is a mode and not a position, so it must still be -1 afterwards, or the next run
  // would switch to counting.
  user.PopLastread = -1;

  PollUser(user);
  EXPECT_EQ((Lines{"Trying POP3 mail server - 127.0.0.71", "Connected to 127.0.0.71",
                   "2 new messages for John Smith", "Getting message 1 of 2",
                   "Message deleted from server", "Getting message 2 of 2",
                   "Message deleted from server", "Connection finished"}),
            LogLines());
  EXPECT_EQ((Lines{"one", "two"}), Subjects());
  EXPECT_EQ(0, server.MessageCount("alice"));
  EXPECT_EQ(-1, user.PopLastread);
  EXPECT_TRUE(user.Changed);
}

TEST_F(PopTest, WrongPasswordIsReportedAndNeverShown) {
  DovecotServer server(72);
  PopFrom(72);
  server.Deliver("alice", Mail("one", "text\n"));
  user.PopPassword = "not-the-Secret-42";

  PollUser(user);
  // The refusal ends the dialogue after the two connection lines, so four lines are expected in
  // all. The ASSERT on the size protects the indexing that follows. The server's own words are
  // appended to the error, hence the separate search of log and console for the password.
  const Lines lines = LogLines();
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("ERROR: Password is not accepted, server responce: [AUTH] Authentication failed.",
            lines[2]);
  EXPECT_EQ("Connection finished", lines[3]);
  EXPECT_EQ(std::string::npos, dir.ReadFile("KESTRO.LOG").find(user.PopPassword));
  EXPECT_EQ(std::string::npos, console.Text.find(user.PopPassword));
  EXPECT_TRUE(Netmails().empty());
  EXPECT_EQ(1, server.MessageCount("alice"));
  EXPECT_EQ(0, user.PopLastread);
}

TEST_F(PopTest, LinesBeginningWithADotArriveAsWritten) {
  DovecotServer server(73);
  PopFrom(73);
  // On the wire a line that begins with a dot is sent with one more dot in front, and a lone dot
  // ends the message. The body holds the awkward cases: a line "." travels as "..", ".." as "...".
  // The client must take off exactly one dot, and must not mistake the first body line for the
  // end.
  const std::string body =
      ".\n"
      "..\n"
      ".leading dot\n"
      "..two leading dots\n"
      "...\n"
      "a . in the middle\n"
      "last line\n";
  server.Deliver("alice", Mail("dots", body));
  user.PopLastread = -1;

  PollUser(user);
  const std::vector<StoredNetmail> netmails = Netmails();
  ASSERT_EQ(1u, netmails.size());
  const std::string& text = netmails[0].Text;
  EXPECT_NE(std::string::npos,
            text.find("\r\n.\r\n..\r\n.leading dot\r\n..two leading dots\r\n...\r\n"
                      "a . in the middle\r\nlast line\r\n"))
      << text;
  EXPECT_EQ(0, server.MessageCount("alice"));
}

TEST_F(PopTest, AMessageOfSeveralMegabytesArrivesWhole) {
  DovecotServer server(74);
  PopFrom(74);
  std::string body;
  // Builds numbered lines until the body reaches 6 MB, so the message spans a great many reads.
  // The closing line "the end" shows that the tail arrived, and the size check shows that the
  // middle was not dropped. The size may well exceed the original, as each bare newline is stored
  // as CRLF.
  for (int i = 0; body.size() < 6 * 1024 * 1024; ++i)
    body += "line " + std::to_string(i) + " " + std::string(70, 'x') + "\n";
  body += "the end\n";
  server.Deliver("alice", Mail("big", body));
  user.PopLastread = -1;

  PollUser(user);
  const std::vector<StoredNetmail> netmails = Netmails();
  ASSERT_EQ(1u, netmails.size());
  EXPECT_EQ("big", netmails[0].Header.subject);
  EXPECT_NE(std::string::npos, netmails[0].Text.find("\r\nthe end\r\n"));
  EXPECT_GT(netmails[0].Text.size(), 6u * 1024 * 1024);
  EXPECT_EQ(0, server.MessageCount("alice"));
  EXPECT_FALSE(dir.Exists("KESTRO.POP"));
}

TEST_F(PopTest, DeleteModeKeepsOnTheServerWhatCouldNotBeConverted) {
  DovecotServer server(75);
  PopFrom(75);
  for (const char* subject : {"one", "two", "three"})
    server.Deliver("alice", Mail(subject, "text\n"));
  user.PopLastread = -1;
  FaultyFileApi disk;
  disk.Fail(FaultyFileApi::kOpen, "netmail/", ENOSPC, 1);  // the first netmail is written
  platform::ScopedFileApi use(disk);

  // Each failed conversion costs only its own message in delete mode: messages 2 and 3 are fetched
  // but not deleted, while 1 goes. Going on does no harm here because whatever remains on the
  // server is simply new again next time, unlike in keep mode, where a single counter has to cover
  // all messages.
  PollUser(user);
  EXPECT_EQ((Lines{"one"}), Subjects());
  EXPECT_TRUE(Logged("Getting message 3 of 3")) << "the pass goes on";
  EXPECT_TRUE(Logged("ERROR: Message 2 could not be converted, it stays on the server"));
  EXPECT_TRUE(Logged("ERROR: Message 3 could not be converted, it stays on the server"));
  const std::vector<std::string> left = server.Messages("alice");
  ASSERT_EQ(2u, left.size());
  EXPECT_NE(std::string::npos, left[0].find("Subject: two"));
  EXPECT_NE(std::string::npos, left[1].find("Subject: three"));
  EXPECT_FALSE(dir.Exists("KESTRO.POP"));
}

// A DELE only marks a message; the server deletes at QUIT. A netmail that fails
// to be stored after its message was marked has the marks undone (RSET) and
// only the stored ones marked again, so its message stays on the server.
TEST_F(PopTest, DeleteModeUnmarksAMessageWhoseNetmailCouldNotBeStored) {
  DovecotServer server(88);
  PopFrom(88);
  for (const char* subject : {"one", "two", "three"})
    server.Deliver("alice", Mail(subject, "text\n"));
  user.PopLastread = -1;
  FaultyFileApi disk;
  // The name selects one netmail among three: the work files of a batch are KESTRO.NM$,
  // KESTRO1.NM$ and so on, so the first and third do not match and are stored. The expected result
  // is that message 2 alone is left and MsgsIn counts two.
  disk.Fail(FaultyFileApi::kSync, "KESTRO1.NM$", EIO);  // the second netmail of the batch
  platform::ScopedFileApi use(disk);

  PollUser(user);
  EXPECT_EQ((Lines{"one", "three"}), Subjects());
  EXPECT_TRUE(
      Logged("ERROR: Could not write netmail file netmail/KESTRO1.NM$ (Input/output "
             "error); message KESTRO.POP kept"));
  EXPECT_TRUE(Logged("ERROR: Message 2 could not be converted, it stays on the server"));
  EXPECT_TRUE(Logged("Connection finished"));
  const std::vector<std::string> left = server.Messages("alice");
  ASSERT_EQ(1u, left.size());
  EXPECT_NE(std::string::npos, left[0].find("Subject: two"));
  EXPECT_EQ(2, user.MsgsIn);
}

// The disk is flushed once per batch for the netmails' data and once for their
// names, not once per netmail; a message is let go only after both.
TEST_F(PopTest, DeleteModeFlushesTheDiskTwicePerBatch) {
  // Counts the calls that flush the disk's cache for netmails.
  class CountingFiles : public FaultyFileApi {
   public:
    // Remembers for each handle whether it belongs to a netmail work file. Handle numbers can be
    // used again after a close, so every successful open overwrites the entry, with false for
    // other files; a left-over true would make the count include files that are not netmails.
    int Open(const std::string& name, platform::OpenMode mode, int32_t& error) override {
      const int handle = FaultyFileApi::Open(name, mode, error);
      if (handle >= 0) netmail_[handle] = name.find(".NM$") != std::string::npos;
      return handle;
    }
    bool Sync(int handle, int32_t& error) override {
      // A handle that was not opened through Open reads as false, because the map creates a
      // missing entry with that value. The call is passed on in either case, so counting does not
      // change what reaches the disk.
      if (netmail_[handle]) ++Syncs;
      return FaultyFileApi::Sync(handle, error);
    }
    bool SyncFileSystem(const std::string& path, int32_t& error) override {
      ++FileSystemSyncs;
      return FaultyFileApi::SyncFileSystem(path, error);
    }
    bool SyncDirectory(const std::string& directory, int32_t& error) override {
      // Flushes of other directories are let through uncounted, since the expected figure concerns
      // only the directory entries of the netmails.
      if (directory.find("netmail") != std::string::npos) ++DirectorySyncs;
      return FaultyFileApi::SyncDirectory(directory, error);
    }
    int Syncs = 0;
    int FileSystemSyncs = 0;
    int DirectorySyncs = 0;

   private:
    std::map<int, bool> netmail_;
  };
  DovecotServer server(238);
  PopFrom(238);
  // Six more than one batch holds, so the first batch is full and the second is closed by the end
  // of the session. With one batch alone, a flush per session could not be told from a flush per
  // batch; with two, the expected figure is 2 either way only if it is done per batch.
  const int messages = static_cast<int>(NetmailBatch::kCapacity) + 6;  // two batches
  for (int i = 0; i < messages; ++i) server.Deliver("alice", Mail("m", "text\n"));
  user.PopLastread = -1;
  CountingFiles disk;
  platform::ScopedFileApi use(disk);

  PollUser(user);
  EXPECT_EQ(static_cast<size_t>(messages), Subjects().size());
  EXPECT_TRUE(server.Messages("alice").empty());
  // The data goes out with the file system flush, so no netmail may be synced one by one. A change
  // that syncs each file would still store everything correctly, and these counts are what would
  // show the extra cost.
  EXPECT_EQ(0, disk.Syncs);
  EXPECT_EQ(2, disk.FileSystemSyncs);
  EXPECT_EQ(2, disk.DirectorySyncs);
}

// Netmails whose data cannot be made durable are not stored, and their
// messages stay on the server.
TEST_F(PopTest, DeleteModeKeepsTheMessagesOfABatchThatCouldNotBeMadeDurable) {
  DovecotServer server(239);
  PopFrom(239);
  for (const char* subject : {"one", "two", "three"})
    server.Deliver("alice", Mail(subject, "text\n"));
  user.PopLastread = -1;
  FaultyFileApi disk;
  // Fails the flush that covers the whole batch, so no single message can be picked out as the
  // culprit: all three count as not stored, none is let go, and MsgsIn stays 0.
  disk.Fail(FaultyFileApi::kSyncFileSystem, "netmail", EIO);
  platform::ScopedFileApi use(disk);

  PollUser(user);
  EXPECT_TRUE(Subjects().empty());
  EXPECT_TRUE(
      Logged("ERROR: Could not write the netmail directory netmail/ (Input/output error); the "
             "messages of its new netmails are kept"));
  EXPECT_TRUE(Logged("ERROR: Message 2 could not be converted, it stays on the server"));
  EXPECT_TRUE(Logged("Connection finished"));
  EXPECT_EQ(3u, server.Messages("alice").size());
  EXPECT_TRUE(NetmailNames("netmail").empty());
  // Looks at the directory itself besides the list of netmail names, so that work files left over
  // from the abandoned batch would be noticed too.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path() + "/netmail"));
  EXPECT_EQ(0, user.MsgsIn);
}

// A server that will not undo the marks would delete the message whose netmail
// is missing: the session then ends without QUIT, and nothing is deleted.
TEST_F(PopTest, RefusedUndoEndsTheSessionWithoutQuit) {
  PopFrom(85);
  user.PopLastread = -1;
  // After the log-in the peer answers three commands: RETR 1, DELE 1 and, with a refusal, RSET. By
  // then message 1 is already marked while its netmail has failed at the sync. A QUIT would make
  // the server carry out the mark, so RSET must be the last command the peer sees.
  ScriptedPeer peer = PopPeer(
      85, LogIn(1) + Script{ReadLine(), Say("+OK\r\nSubject: first\r\n\r\ntext\r\n.\r\n"),
                            ReadLine(), Say("+OK\r\n"), ReadLine(), Say("-ERR not now\r\n")});
  FaultyFileApi disk;
  disk.Fail(FaultyFileApi::kSync, "KESTRO.NM$", EIO);
  platform::ScopedFileApi use(disk);

  PollUser(user);
  EXPECT_EQ((Lines{"USER alice", "PASS secret", "STAT", "LIST", "RETR 1", "DELE 1", "RSET"}),
            CommandsOf(peer));
  EXPECT_TRUE(Logged("ERROR: Could not undo the deletions, server responce: not now"));
  EXPECT_TRUE(
      Logged("ERROR: Session ended without QUIT, so that no message is deleted from the server"));
  EXPECT_TRUE(Subjects().empty());
}

// A session that can no longer end with QUIT fetches nothing more: every
// message it took would only be fetched again by the next run.
TEST_F(PopTest, AbandonedSessionFetchesNoMore) {
  PopFrom(89);
  user.PopLastread = -1;
  const int batch = static_cast<int>(NetmailBatch::kCapacity);
  const std::string message = "+OK\r\nSubject: m\r\n\r\ntext\r\n.\r\n";
  // Two messages more than a batch holds, so that there is something left to fetch when the first
  // batch fails. The loop below answers one RETR and one DELE for each message of the full batch,
  // and the last pair of steps refuses the RSET that follows.
  Script script = LogIn(batch + 2);
  for (int i = 0; i < batch; ++i) {
    for (PeerStep step : {ReadLine(), Say(message), ReadLine(), Say("+OK\r\n")})
      script.push_back(step);
  }
  script.push_back(ReadLine());
  script.push_back(Say("-ERR not now\r\n"));
  ScriptedPeer peer = PopPeer(89, script);
  FaultyFileApi disk;
  // The work file numbered 5 is the sixth of the batch, as the first carries no number. One
  // failure is enough to require the undo, while the other batch - 1 netmails are stored and stay
  // stored although the session is abandoned.
  disk.Fail(FaultyFileApi::kSync, "KESTRO5.NM$", EIO);
  platform::ScopedFileApi use(disk);

  PollUser(user);
  const Lines commands = CommandsOf(peer);
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ("RSET", commands.back());
  // The full batch has been tried by then, so the first command that must be absent is the RETR
  // after it. It is searched for in the joined commands, and the matching "Getting message" line
  // must be missing from the log as well.
  EXPECT_EQ(std::string::npos, JoinLines(commands).find("RETR " + std::to_string(batch + 1)));
  EXPECT_FALSE(
      Logged("Getting message " + std::to_string(batch + 1) + " of " + std::to_string(batch + 2)));
  EXPECT_EQ(static_cast<size_t>(batch - 1), Subjects().size());
}

// Accepted undo: only the stored messages are marked again, then QUIT.
TEST_F(PopTest, UndoMarksAgainOnlyTheStoredMessages) {
  PopFrom(86);
  user.PopLastread = -1;
  const std::string message = "+OK\r\nSubject: m\r\n\r\ntext\r\n.\r\n";
  // Ten commands are answered after the listing: RETR and DELE for each of three messages, then
  // RSET, the two repeated DELEs and QUIT. RSET takes back all marks at once, including those of
  // messages 1 and 3, which is why those have to be set again before QUIT.
  ScriptedPeer peer =
      PopPeer(86, LogIn(3) + Script{ReadLine(), Say(message),   ReadLine(), Say("+OK\r\n"),
                                    ReadLine(), Say(message),   ReadLine(), Say("+OK\r\n"),
                                    ReadLine(), Say(message),   ReadLine(), Say("+OK\r\n"),
                                    ReadLine(), Say("+OK\r\n"), ReadLine(), Say("+OK\r\n"),
                                    ReadLine(), Say("+OK\r\n"), ReadLine(), Say("+OK\r\n")});
  FaultyFileApi disk;
  disk.Fail(FaultyFileApi::kSync, "KESTRO1.NM$", EIO);
  platform::ScopedFileApi use(disk);

  PollUser(user);
  EXPECT_EQ((Lines{"USER alice", "PASS secret", "STAT", "LIST", "RETR 1", "DELE 1", "RETR 2",
                   "DELE 2", "RETR 3", "DELE 3", "RSET", "DELE 1", "DELE 3", "QUIT"}),
            CommandsOf(peer));
  EXPECT_EQ(2u, Subjects().size());
}

TEST_F(PopTest, KeepModeStopsAtAMessageThatCouldNotBeConverted) {
  DovecotServer server(76);
  PopFrom(76);
  for (const char* subject : {"one", "two", "three"})
    server.Deliver("alice", Mail(subject, "text\n"));
  FaultyFileApi disk;
  disk.Fail(FaultyFileApi::kOpen, "netmail/", ENOSPC, 1);
  platform::ScopedFileApi use(disk);

  // Keep mode has one number to say how far it got, so it cannot record that message 2 is missing
  // while 3 is there. The pass therefore stops at the first failure. Lastread stays at 0 even
  // though message 1 was stored, so the next run brings that one again rather than lose the
  // second.
  PollUser(user);
  EXPECT_EQ((Lines{"one"}), Subjects());
  EXPECT_TRUE(Logged("ERROR: Message 2 could not be converted, it stays on the server"));
  EXPECT_FALSE(Logged("Getting message 3 of 3"));
  EXPECT_TRUE(Logged("Connection finished"));
  EXPECT_EQ(0, user.PopLastread) << "the next run fetches from the first message again";
  EXPECT_EQ(3, server.MessageCount("alice"));
}

TEST_F(PopTest, AWorkFileThatCannotBeWrittenNeverCostsTheMessage) {
  DovecotServer server(77);
  PopFrom(77);
  for (const char* subject : {"one", "two"}) server.Deliver("alice", Mail(subject, "text\n"));
  user.PopLastread = -1;

  struct Case {
    std::string name;
    FaultyFileApi::Operation operation;
    std::string logLine;
  };
  // Both faults hit KESTRO.POP, the work file the message is received into, once while writing and
  // once while creating it. In either case the user's pass ends at the first message without a
  // deletion. The second case relies on this as well, since it expects the same two messages on
  // the same server.
  const std::vector<Case> cases = {
      {"full disk", FaultyFileApi::kWrite,
       "ERROR: Could not write the output file KESTRO.POP, error no: " + std::to_string(ENOSPC)},
      {"no create", FaultyFileApi::kOpen, "ERROR: Could not create the output file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.WriteFile("KESTRO.LOG", "");
    FaultyFileApi disk;
    disk.Fail(c.operation, "KESTRO.POP", ENOSPC);
    platform::ScopedFileApi use(disk);
    PollUser(user);
    EXPECT_EQ((Lines{"Trying POP3 mail server - 127.0.0.77", "Connected to 127.0.0.77",
                     "2 new messages for John Smith", "Getting message 1 of 2", c.logLine,
                     "Connection finished"}),
              LogLines());
    EXPECT_EQ(2, server.MessageCount("alice"));
    EXPECT_TRUE(Netmails().empty());
    EXPECT_FALSE(dir.Exists("KESTRO.POP"));
  }
}

/// A message of at least `bytes` bytes.
std::string BigMail(const std::string& subject, size_t bytes) {
  std::string body;
  // Each line adds 77 bytes, so the body overshoots the wanted size by at most 76 and the reserve
  // covers it without reallocation. Asked for 100 bytes, the loop adds two lines, 154 bytes; the
  // header lines come on top.
  body.reserve(bytes + 100);
  while (body.size() < bytes) body += std::string(76, 'b') + "\n";
  return Mail(subject, body);
}

// A message over the bound is left on the server without being read, so the
// session still ends with QUIT and the others are deleted. Cut off on the wire
// instead, it would leave unread data behind: the connection would be reset,
// the server would drop every deletion, and each run would bring the small
// messages again. The big one is far beyond what the socket buffers hold.
TEST_F(PopTest, DeleteModeLeavesAMessageOverTheBoundAndDeletesTheOthers) {
  DovecotServer server(226);
  PopFrom(226);
  // 64 * 1024 is the 65536 that appears in the error lines. The small messages are delivered
  // first, so they are already marked for deletion when the client comes to the big one.
  SetPopMessageLimit(64 * 1024);
  server.Deliver("alice", Mail("one", "text\n"));
  server.Deliver("alice", Mail("two", "text\n"));
  server.Deliver("alice", BigMail("big", 24 * 1024 * 1024));
  user.PopLastread = -1;

  PollUser(user);
  EXPECT_EQ((Lines{"Trying POP3 mail server - 127.0.0.226", "Connected to 127.0.0.226",
                   "3 new messages for John Smith", "Getting message 1 of 3",
                   "Message deleted from server", "Getting message 2 of 3",
                   "Message deleted from server", "Getting message 3 of 3",
                   "ERROR: Message 3 is larger than 65536 bytes, it stays on the server",
                   "Connection finished"}),
            LogLines());
  const std::vector<std::string> left = server.Messages("alice");
  EXPECT_EQ(1u, left.size()) << "the small messages are deleted";
  EXPECT_NE(std::string::npos, left.back().find("Subject: big"));

  // The next run finds only the big message, and leaves it again.
  dir.WriteFile("KESTRO.LOG", "");
  // The server numbers its messages anew for each session. The big message was number 3 before and
  // is number 1 now that the other two are gone, which is why the error names another number for
  // the same message.
  PollUser(user);
  EXPECT_TRUE(Logged("1 new messages for John Smith"));
  EXPECT_TRUE(Logged("ERROR: Message 1 is larger than 65536 bytes, it stays on the server"));
  EXPECT_EQ((Lines{"one", "two"}), Subjects()) << "nothing is fetched twice";
  EXPECT_EQ(1, server.MessageCount("alice"));
  EXPECT_EQ(-1, user.PopLastread);
  EXPECT_FALSE(dir.Exists("KESTRO.POP"));
}

// Keep mode passes over a message it will never fetch, rather than stopping
// there and bringing the messages before it again on every run.
TEST_F(PopTest, KeepModeGoesPastAMessageOverTheBound) {
  DovecotServer server(227);
  PopFrom(227);
  // The big message lies between two small ones, so the test shows both that the pass goes on
  // behind it and that Lastread ends at 3 instead of stopping at 1. The second poll then computes
  // 3 - 3 and fetches nothing, though three messages are still on the server.
  SetPopMessageLimit(64 * 1024);
  server.Deliver("alice", Mail("one", "text\n"));
  server.Deliver("alice", BigMail("big", 1024 * 1024));
  server.Deliver("alice", Mail("three", "text\n"));

  PollUser(user);
  EXPECT_EQ(
      (Lines{"Trying POP3 mail server - 127.0.0.227", "Connected to 127.0.0.227",
             "3 new messages for John Smith", "Getting message 1 of 3", "Getting message 2 of 3",
             "ERROR: Message 2 is larger than 65536 bytes, it stays on the server",
             "WARNING: Message 2 is skipped for good: POP Lastread moves past it",
             "Getting message 3 of 3", "Connection finished"}),
      LogLines());
  EXPECT_EQ((Lines{"one", "three"}), Subjects());
  EXPECT_EQ(3, user.PopLastread);

  PollUser(user);
  EXPECT_TRUE(Logged("0 new messages for John Smith"));
  EXPECT_EQ((Lines{"one", "three"}), Subjects());
  EXPECT_EQ(3, server.MessageCount("alice"));
}

// Many providers want the whole e-mail address as the log-in.
TEST_F(PopTest, ALogInThatIsAnEmailAddress) {
  DovecotServer server(228, {{"ivan@example.org", "secret"}});
  server.Deliver("ivan@example.org", Mail("for ivan", "text\n"));
  // The value holds two "@" signs: the last one separates the host, and everything before it is
  // the log-in. Splitting at the first would send a bare user name and look for a host that
  // contains an "@".
  user.Pop = "ivan@example.org@127.0.0.228";
  user.PopLastread = -1;

  PollUser(user);
  EXPECT_EQ((Lines{"Trying POP3 mail server - 127.0.0.228", "Connected to 127.0.0.228",
                   "1 new messages for John Smith", "Getting message 1 of 1",
                   "Message deleted from server", "Connection finished"}),
            LogLines());
  EXPECT_EQ((Lines{"for ivan"}), Subjects());
  EXPECT_EQ(0, server.MessageCount("ivan@example.org"));
}

// ---- against scripted peers ----

TEST_F(PopTest, ConnectionLostInTheMiddleOfAMessage) {
  PopFrom(78);
  // The peer hangs up within a line, before the lone dot that ends a message. What has arrived so
  // far looks like a usable message with header and text, but without the end mark it must not be
  // converted: no netmail, no work file left, Lastread unchanged.
  ScriptedPeer peer = PopPeer(
      78, LogIn(2) +
              Script{ReadLine(),
                     Say("+OK 150 octets\r\nFrom: a@example.net\r\nSubject: cut\r\n\r\nfirst li"),
                     HangUp()});
  PollUser(user);
  EXPECT_EQ((Lines{"Trying POP3 mail server - 127.0.0.78", "Connected to 127.0.0.78",
                   "2 new messages for John Smith", "Getting message 1 of 2",
                   "ERROR: Connection to server lost", "Connection finished"}),
            LogLines());
  EXPECT_FALSE(dir.Exists("KESTRO.POP"));
  EXPECT_TRUE(Netmails().empty());
  EXPECT_EQ(0, user.PopLastread);
}

TEST_F(PopTest, RefusedRetrievalStopsTheUserKeepingLastread) {
  PopFrom(79);
  // The refusal is a complete reply, so client and server are still in step and QUIT is sent,
  // unlike after a lost connection. Message 1 is stored but not counted in Lastread, so it is
  // fetched again next time.
  ScriptedPeer peer = PopPeer(
      79,
      LogIn(3) + Script{ReadLine(),
                        Say("+OK\r\nFrom: a@example.net\r\nSubject: first\r\n\r\ntext\r\n.\r\n"),
                        ReadLine(), Say("-ERR no such message\r\n")});
  PollUser(user);
  EXPECT_EQ((Lines{"USER alice", "PASS secret", "STAT", "LIST", "RETR 1", "RETR 2", "QUIT"}),
            CommandsOf(peer));
  EXPECT_TRUE(Logged("ERROR: Could not retrieve message, server responce: no such message"));
  EXPECT_FALSE(Logged("Getting message 3 of 3"));
  EXPECT_TRUE(Logged("Connection finished"));
  EXPECT_EQ((Lines{"first"}), Subjects());
  EXPECT_EQ(0, user.PopLastread);
}

TEST_F(PopTest, RefusedDeletionGoesOnWithTheNextMessage) {
  PopFrom(80);
  user.PopLastread = -1;
  // The netmail of message 1 is already accepted when its DELE is refused, so the refusal affects
  // only the copy on the server. The session stays in step and carries on with message 2, whose
  // deletion takes effect at the QUIT.
  ScriptedPeer peer =
      PopPeer(80, LogIn(2) + Script{ReadLine(), Say("+OK\r\nSubject: first\r\n\r\ntext\r\n.\r\n"),
                                    ReadLine(), Say("-ERR mailbox locked\r\n"), ReadLine(),
                                    Say("+OK\r\nSubject: second\r\n\r\ntext\r\n.\r\n"), ReadLine(),
                                    Say("+OK\r\n"), ReadLine(), Say("+OK bye\r\n")});
  PollUser(user);
  EXPECT_EQ(
      (Lines{"Trying POP3 mail server - 127.0.0.80", "Connected to 127.0.0.80",
             "2 new messages for John Smith", "Getting message 1 of 2",
             "ERROR: Could not delete the message from server, server responce: mailbox locked",
             "Getting message 2 of 2", "Message deleted from server", "Connection finished"}),
      LogLines());
  EXPECT_EQ((Lines{"USER alice", "PASS secret", "STAT", "LIST", "RETR 1", "DELE 1", "RETR 2",
                   "DELE 2", "QUIT"}),
            CommandsOf(peer));
  EXPECT_EQ((Lines{"first", "second"}), Subjects());
}

// What the client deletes hangs on the replies to LIST and QUIT: a size that
// turns out wrong leaves the session out of step, which must then end without
// QUIT; a QUIT that is not confirmed leaves the deletions in doubt.
TEST_F(PopTest, ListAndQuitRepliesThatPutTheDeletionsInDoubt) {
  struct Case {
    std::string name;
    Script script;   // after STAT
    Lines log;       // after "Getting message 1 of 2"
    Lines commands;  // after STAT
    Lines subjects;
  };
  const std::string first = "+OK\r\nSubject: first\r\n\r\ntext\r\n.\r\n";
  const std::string second = "+OK\r\nSubject: second\r\n\r\ntext\r\n.\r\n";
  const Lines quitted = {"RETR 1", "DELE 1", "RETR 2", "DELE 2", "QUIT"};
  // The cases differ in what the client still knows. Without a listing it has no sizes, so only
  // the limit while reading protects it. With a listing that says 100 bytes and 8 MB following, it
  // stops reading in mid-message and cannot use the connection any more. A third line for a count
  // of 2 makes the numbering unreliable before anything is fetched. At QUIT, a refusal adds the
  // server's words to the error, while a hang-up leaves them out.
  const std::vector<Case> cases = {
      {"LIST refused: the bound on the wire is all there is",
       Script{ReadLine(), Say("-ERR no LIST here\r\n"), ReadLine(), Say(first), ReadLine(),
              Say("+OK\r\n"), ReadLine(), Say(second), ReadLine(), Say("+OK\r\n"), ReadLine(),
              Say("+OK bye\r\n")},
       {"Message deleted from server", "Getting message 2 of 2", "Message deleted from server",
        "Connection finished"},
       Lines{"LIST"} + quitted,
       {"first", "second"}},
      {"a size that is a lie",
       Listing(2) + Script{ReadLine(), Say(first), ReadLine(), Say("+OK\r\n"), ReadLine(),
                           Say("+OK\r\nSubject: endless\r\n\r\n"),
                           Flood("more text\r\n", 8 * 1024 * 1024)},
       {"Message deleted from server", "Getting message 2 of 2",
        "ERROR: Message 2 is larger than 65536 bytes, it stays on the server",
        "ERROR: Session ended without QUIT, so that no message is deleted from the server",
        "Connection finished"},
       {"LIST", "RETR 1", "DELE 1", "RETR 2"},
       {"first"}},
      {"a listing longer than the count",
       Script{ReadLine(), Say("+OK\r\n1 100\r\n2 100\r\n3 100\r\n.\r\n")},
       {"ERROR: The server lists more than 2 messages, connection dropped",
        "ERROR: Session ended without QUIT, so that no message is deleted from the server",
        "Connection finished"},
       {"LIST"},
       {}},
      {"QUIT refused",
       Listing(2) + Script{ReadLine(), Say(first), ReadLine(), Say("+OK\r\n"), ReadLine(),
                           Say(second), ReadLine(), Say("+OK\r\n"), ReadLine(),
                           Say("-ERR some deleted messages not removed\r\n")},
       {"Message deleted from server", "Getting message 2 of 2", "Message deleted from server",
        "ERROR: The server did not confirm the deletions at QUIT, 2 fetched messages may still "
        "be on it, server responce: some deleted messages not removed",
        "Connection finished"},
       Lines{"LIST"} + quitted,
       {"first", "second"}},
      {"no reply to QUIT",
       Listing(2) + Script{ReadLine(), Say(first), ReadLine(), Say("+OK\r\n"), ReadLine(),
                           Say(second), ReadLine(), Say("+OK\r\n"), ReadLine(), HangUp()},
       {"Message deleted from server", "Getting message 2 of 2", "Message deleted from server",
        "ERROR: The server did not confirm the deletions at QUIT, 2 fetched messages may still "
        "be on it",
        "Connection finished"},
       Lines{"LIST"} + quitted,
       {"first", "second"}},
  };
  SetPopMessageLimit(64 * 1024);
  PopFrom(229);
  user.PopLastread = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.WriteFile("KESTRO.LOG", "");
    // The cases share one node directory, so netmails of the previous case have to go, or Subjects
    // would return them together with the new ones.
    for (const std::string& name : NetmailNames("netmail"))
      std::filesystem::remove("netmail/" + name);
    ScriptedPeer peer = PopPeer(229, LogIn("+OK 2 200\r\n") + c.script);
    PollUser(user);
    Lines want{"Trying POP3 mail server - 127.0.0.229", "Connected to 127.0.0.229",
               "2 new messages for John Smith"};
    // A case whose commands stop at LIST has not come to a message, so the "Getting message" line
    // is expected only when something follows LIST. In the other cases it is the same line, and is
    // added here instead of being repeated in each table entry.
    if (c.commands.size() > 1) want.push_back("Getting message 1 of 2");
    want.insert(want.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(want, LogLines());
    EXPECT_EQ((Lines{"USER alice", "PASS secret", "STAT"} + c.commands), CommandsOf(peer));
    EXPECT_EQ(c.subjects, Subjects()) << "what was stored stays stored";
    EXPECT_FALSE(dir.Exists("KESTRO.POP"));
  }
}

TEST_F(PopTest, StatCountIsTheFirstNumberAfterTheStatus) {
  // A reply without a number counts as 0, and the status is accepted in lower case. In the last
  // one the count is the 0 behind the status word; reading the second number instead would report
  // 4711 messages.
  const std::vector<std::string> replies = {"+OK\r\n", "+OK mailbox is empty\r\n", "+ok 0 0\r\n",
                                            "+OKAY 0 4711\r\n"};
  PopFrom(81);
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply);
    dir.WriteFile("KESTRO.LOG", "");
    ScriptedPeer peer = PopPeer(81, LogIn(reply));
    PollUser(user);
    EXPECT_TRUE(Logged("0 new messages for John Smith"));
    // With a count of 0 the client asks for no listing and goes straight to QUIT, so the script
    // needs no steps after STAT.
    EXPECT_EQ((Lines{"USER alice", "PASS secret", "STAT", "QUIT"}), CommandsOf(peer));
    EXPECT_EQ(0, user.PopLastread);
  }
}

TEST_F(PopTest, RepliesSplitIntoSmallPacketsAreReadWhole) {
  PopFrom(82);
  user.PopLastread = -1;
  // Each reply is cut at other places: single bytes for the greeting, 2 to 4 bytes for the short
  // replies, 1000 for the message. The message reply is 40052 bytes long and arrives in 41 pieces,
  // with one line of 40000 characters running through nearly all of them. The reply to DELE is
  // split between its CR and LF, so a line end must be recognised across two reads.
  ScriptedPeer peer =
      PopPeer(82, Pieces("+ok ready\r\n", 1) + Script{ReadLine()} + Pieces("+OK\r\n", 2) +
                      Script{ReadLine()} + Pieces("+OK\r\n", 3) + Script{ReadLine()} +
                      Pieces("+OK 1 50000\r\n", 4) + Script{ReadLine()} +
                      Pieces("+OK\r\n1 40050\r\n.\r\n", 3) + Script{ReadLine()} +
                      Pieces("+OK\r\nSubject: split\r\n\r\n..\r\n...\r\n....dots\r\n" +
                                 std::string(40000, 'y') + "\r\nend\r\n.\r\n",
                             1000) +
                      Script{ReadLine(), Say("+OK\r"), Pause(20), Say("\n"), ReadLine()} +
                      Pieces("+OK bye\r\n", 2));
  PollUser(user);
  EXPECT_EQ((Lines{"USER alice", "PASS secret", "STAT", "LIST", "RETR 1", "DELE 1", "QUIT"}),
            CommandsOf(peer));
  EXPECT_TRUE(Logged("Message deleted from server"));
  const std::vector<StoredNetmail> netmails = Netmails();
  ASSERT_EQ(1u, netmails.size());
  EXPECT_EQ("split", netmails[0].Header.subject);
  // The client takes one dot off each of the three lines: ".." becomes ".", "..." becomes ".." and
  // "....dots" becomes "...dots".
  EXPECT_NE(std::string::npos, netmails[0].Text.find("\r\n.\r\n..\r\n...dots\r\n"));
}

TEST_F(PopTest, AbortedDialoguesEndTheUserPoll) {
  struct Case {
    std::string name;
    Script script;
    Lines log;  // after "Trying..." and "Connected to..."
    Lines commands;
  };
  // The expected commands show when QUIT is still sent: after a refusal, which leaves the dialogue
  // in step, but not after a refused greeting, a lost connection or a message that stalls. The
  // error carries the server's words only if there are some: a bare "-ERR" adds nothing, and the
  // blanks before "broken" are dropped.
  const std::vector<Case> cases = {
      {"closed at once", {HangUp()}, {"ERROR: POP server is not ready"}, {}},
      {"reset at once", {Reset()}, {"ERROR: POP server is not ready"}, {}},
      {"greeting refused",
       {Say("-ERR too busy\r\n")},
       {"ERROR: POP server is not ready, server responce: too busy"},
       {}},
      {"silent server", {}, {"ERROR: POP server is not ready"}, {}},
      {"user refused",
       {Say("+OK\r\n"), ReadLine(), Say("-ERR\r\n")},
       {"ERROR: User is not accepted", "Connection finished"},
       {"USER alice", "QUIT"}},
      {"closed after the password",
       {Say("+OK\r\n"), ReadLine(), Say("+OK\r\n"), ReadLine(), HangUp()},
       {"ERROR: Password is not accepted", "Connection finished"},
       {"USER alice", "PASS secret"}},
      {"statistics refused",
       {Say("+OK\r\n"), ReadLine(), Say("+OK\r\n"), ReadLine(), Say("+OK\r\n"), ReadLine(),
        Say("-ERR   broken\r\n")},
       {"ERROR: Could not get statistics, server responce: broken", "Connection finished"},
       {"USER alice", "PASS secret", "STAT", "QUIT"}},
      // The rest of the message could still come in place of a reply to QUIT.
      {"silent in the middle of a message",
       LogIn(1) + Script{ReadLine(), Say("+OK\r\nSubject: x\r\n")},
       {"1 new messages for John Smith", "Getting message 1 of 1",
        "ERROR: Connection to server lost", "Connection finished"},
       {"USER alice", "PASS secret", "STAT", "LIST", "RETR 1"}},
      {"reset in the middle of a message",
       LogIn(1) + Script{ReadLine(), Say("+OK\r\nSubject: x\r\n"), Reset()},
       {"1 new messages for John Smith", "Getting message 1 of 1",
        "ERROR: Connection to server lost", "Connection finished"},
       {"USER alice", "PASS secret", "STAT", "LIST", "RETR 1"}},
      {"closed in the middle of the listing",
       LogIn("+OK 2 10\r\n") + Script{ReadLine(), Say("+OK\r\n1 5\r\n"), HangUp()},
       {"2 new messages for John Smith", "ERROR: Connection to server lost", "Connection finished"},
       {"USER alice", "PASS secret", "STAT", "LIST"}},
  };
  // The silent cases run until the time-out expires, so it is shortened to keep the whole table
  // quick.
  SetSocketTimeout(500);
  PopFrom(83);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.WriteFile("KESTRO.LOG", "");
    ScriptedPeer peer = PopPeer(83, c.script);
    PollUser(user);
    Lines want{"Trying POP3 mail server - 127.0.0.83", "Connected to 127.0.0.83"};
    want.insert(want.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(want, LogLines());
    EXPECT_EQ(c.commands, CommandsOf(peer));
    EXPECT_FALSE(dir.Exists("KESTRO.POP"));
    EXPECT_EQ(0, user.PopLastread);
    // Whichever way a dialogue breaks off, its socket must be closed by the time PollUser returns;
    // otherwise the pass would lose one with each failing user.
    EXPECT_EQ(0u, LiveSocketCount());
  }
}

TEST_F(PopTest, SettingsThatNeverReachAServer) {
  struct Case {
    std::string pop;
    std::string password;
    Lines log;
  };
  // An empty POP value or an empty password means that the user has no mailbox to poll, so nothing
  // is logged at all. A value without "@" is a mistake in the settings and is reported. The
  // remaining two get as far as a connection attempt, which shows the host that was split off.
  const std::vector<Case> cases = {
      {"", "secret", {}},
      {"alice@127.0.0.84", "", {}},
      {"alice.127.0.0.84",
       "secret",
       {"ERROR: There is no POP3 user name defined for John Smith(100)"}},
      // Nothing listens there.
      {"alice@127.0.0.84",
       "secret",
       {"Trying POP3 mail server - 127.0.0.84",
        "ERROR: Could not connect to pop server 127.0.0.84"}},
      // The host begins after the last "@"; the user name keeps the others.
      {"alice@b@127.0.0.84",
       "secret",
       {"Trying POP3 mail server - 127.0.0.84",
        "ERROR: Could not connect to pop server 127.0.0.84"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pop + " / " + c.password);
    dir.WriteFile("KESTRO.LOG", "");
    user.Pop = c.pop;
    user.PopPassword = c.password;
    PollUser(user);
    EXPECT_EQ(c.log, LogLines());
    EXPECT_FALSE(user.Changed);
  }
}

TEST_F(PopTest, NoSocketLibraryIsReportedWithItsCode) {
  winsock::SimulateMissingLibrary(true);
  PollUser(user);
  // The simulation is a process-wide switch, so it is turned off directly after the poll and
  // before the checks; left on, it would make later tests fail at opening a socket.
  winsock::SimulateMissingLibrary(false);
  EXPECT_EQ((Lines{"ERROR: Could not open socket, error no: 10091"}), LogLines());
  EXPECT_EQ(0u, LiveSocketCount());
}

TEST_F(PopTest, ThePassPollsEveryUserInOrderAndEndsNetmailPathInASeparator) {
  // The path is set without its closing separator on purpose, since CheckMailboxes has to add it
  // before netmail names are appended to it.
  NetmailPath = "netmail";
  UserList.push_back(std::make_unique<TUser>(user));
  UserList.back()->Pop = "nohost";
  UserList.back()->Name = "First";
  UserList.push_back(std::make_unique<TUser>(user));
  // This second user is a plain copy of the fixture's, with a POP value that would be polled, so
  // the empty password alone has to keep the pass from connecting. Its silence between the errors
  // of the first and third users is part of what the exact log comparison checks.
  UserList.back()->PopPassword = "";
  UserList.push_back(std::make_unique<TUser>(user));
  UserList.back()->Pop = "bob.example";
  UserList.back()->Name = "Third";
  UserList.back()->Address = "2:5020/300";
  CheckMailboxes();
  EXPECT_EQ("netmail/", NetmailPath);
  EXPECT_EQ(
      (Lines{"Checking POP3 mailboxes", "ERROR: There is no POP3 user name defined for First(100)",
             "ERROR: There is no POP3 user name defined for Third(2:5020/300)"}),
      LogLines());
  // The console gets the same texts as the log, without the time stamps and with a bare newline.
  EXPECT_EQ(console.Text,
            "Checking POP3 mailboxes\n"
            "ERROR: There is no POP3 user name defined for First(100)\n"
            "ERROR: There is no POP3 user name defined for Third(2:5020/300)\n");
}

// ---- TLS ----

/// A CA of its own for the TLS tests of this file: its certificates name the
/// addresses used here.
const TestCa& PopCa() {
  // Created at the first call and kept until the program ends, so the tests of this file share one
  // set of keys and certificates. An address that a TLS test connects to has to be in this list
  // for the Server certificate to be accepted there.
  static TestCa ca("mail.kestro.test", {"127.0.0.230", "127.0.0.231", "::1"});
  return ca;
}

/// Dovecot asking for TLS before any log-in: STLS on 110, implicit TLS on 995.
DovecotOptions TlsDovecot(const std::string& address, const CertFiles& cert, int port = 110,
                          int tlsPort = 995) {
  DovecotOptions options;
  options.Address = address;
  options.Port = port;
  options.TlsPort = tlsPort;
  options.Cert = cert.Cert;
  options.Key = cert.Key;
  return options;
}

// Fixture for the TLS tests. On top of PopTest it turns certificate checks on, trusts the test CA
// and gives the user a password that is unlikely to turn up in a log by chance, so that searching
// for it means something. The TLS settings and default ports are globals shared by the whole
// process.
class PopTlsTest : public PopTest {
 protected:
  PopTlsTest() {
    TlsVerify = true;
    TlsCaFile = PopCa().CaFile();
    user.PopPassword = "Pa55-word-of-alice";
  }
  ~PopTlsTest() override {
    // These settings go back to fixed defaults, not to saved values. The base class destructor
    // runs afterwards and restores the time-out and the message limit.
    TlsVerify = true;
    TlsCaFile.clear();
    SetPopPort(110);
    SetPopTlsPort(995);
  }

  /// The password shows nowhere: log, console.
  void ExpectPasswordHidden() {
    // Looks at the log as it is at the moment of the call, so it covers what was written since the
    // file was last emptied. A test with several polls has to call it before clearing a log that
    // should be checked.
    EXPECT_EQ(std::string::npos, dir.ReadFile("KESTRO.LOG").find(user.PopPassword));
    EXPECT_EQ(std::string::npos, console.Text.find(user.PopPassword));
  }
};

TEST(PopServerTest, HostAndPortAfterTheLastAt) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
  };
  // A port must be a plain number from 1 to 65535, and a colon without one is an error, not a
  // request for the default. An IPv6 address needs brackets to carry a port: "::1" without them is
  // read as a host alone, because its colons cannot be told from a port separator. After the
  // closing bracket only the end or a colon may follow.
  const std::vector<Case> cases = {
      {"pop.example.org", true, "pop.example.org", 110},
      {"pop.example.org:1110", true, "pop.example.org", 1110},
      {"127.0.0.1:995", true, "127.0.0.1", 995},
      {"[::1]", true, "::1", 110},
      {"[::1]:995", true, "::1", 995},
      {"[2001:db8::7]:65535", true, "2001:db8::7", 65535},
      {"::1", true, "::1", 110},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:12a", false, "", 0},
      {"host:-1", false, "", 0},
      {"[::1", false, "", 0},
      {"[::1]995", false, "", 0},
      {"[]:995", false, "", 0},
      {":995", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host;
    int port = 0;
    ASSERT_EQ(c.ok, SplitPopServer(c.text, 110, host, port));
    // For refused texts only the result counts; host and port are not looked at, as a caller must
    // not use them after a failure.
    if (!c.ok) continue;
    EXPECT_EQ(c.host, host);
    EXPECT_EQ(c.port, port);
  }
}

TEST_F(PopTlsTest, ImplicitTlsAndStlsFetchFromDovecot) {
  DovecotServer server(TlsDovecot("127.0.0.230", PopCa().Server),
                       {{"alice", "Pa55-word-of-alice"}});
  server.Deliver("alice", Mail("one", "text\n"));

  // The default port with TLS is 995.
  user.Pop = "alice@127.0.0.230";
  // The POP value names no port here, so connecting at all shows that TLS mode picked its own
  // default. The second poll writes the port out and switches to STLS on the same mailbox.
  // Lastread goes from 1 to 2, so changing the protection does not make the client fetch "one"
  // again.
  user.PopSecurity = PopSecurityMode::Tls;
  PollUser(user);
  EXPECT_EQ(
      (Lines{"Trying POP3 mail server - 127.0.0.230", "Connected to 127.0.0.230",
             "1 new messages for John Smith", "Getting message 1 of 1", "Connection finished"}),
      LogLines());
  EXPECT_EQ((Lines{"one"}), Subjects());
  EXPECT_EQ(1, user.PopLastread);

  server.Deliver("alice", Mail("two", "text\n"));
  dir.WriteFile("KESTRO.LOG", "");
  user.Pop = "alice@127.0.0.230:110";
  user.PopSecurity = PopSecurityMode::Stls;
  PollUser(user);
  EXPECT_EQ(
      (Lines{"Trying POP3 mail server - 127.0.0.230:110", "Connected to 127.0.0.230:110",
             "1 new messages for John Smith", "Getting message 1 of 1", "Connection finished"}),
      LogLines());
  EXPECT_EQ((Lines{"one", "two"}), Subjects());
  EXPECT_EQ(2, user.PopLastread);
  ExpectPasswordHidden();
  // Both sessions logged in under TLS (Dovecot marks them so).
  const std::string log = server.Log();
  size_t secured = 0;
  // Takes each "Login: " entry up to the end of its line and counts those that mention TLS.
  // Cutting at the line end matters, because a search from the entry onwards could find the word
  // in a later line and count an unprotected log-in.
  for (size_t at = log.find("Login: "); at != std::string::npos; at = log.find("Login: ", at + 1))
    if (log.substr(at, log.find('\n', at) - at).find("TLS") != std::string::npos) ++secured;
  EXPECT_EQ(2u, secured) << log;

  // In the clear the server refuses the user name already, so the password
  // never goes out plain.
  dir.WriteFile("KESTRO.LOG", "");
  user.PopSecurity = PopSecurityMode::None;
  PollUser(user);
  const Lines lines = LogLines();
  // Only the beginning of the line is compared, since the rest is the server's own wording. The
  // rfind with position 0 tests for a prefix without searching further into the line.
  EXPECT_NE(lines.end(), std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) {
                                        return l.rfind("ERROR: User is not accepted", 0) == 0;
                                      }))
      << testing::PrintToString(lines);
  ExpectPasswordHidden();
}

TEST_F(PopTlsTest, ACertificateForAnotherHostIsRefusedUnlessVerifyIsOff) {
  DovecotServer server(TlsDovecot("127.0.0.231", PopCa().WrongHost),
                       {{"alice", "Pa55-word-of-alice"}});
  server.Deliver("alice", Mail("one", "text\n"));
  user.Pop = "alice@127.0.0.231";
  user.PopLastread = -1;
  // The refusal has to come in both modes, whether TLS starts at once or after STLS. Exactly one
  // error line is expected each time, and the untouched mailbox and the unset Changed flag show
  // that the session went no further.
  for (PopSecurityMode mode : {PopSecurityMode::Tls, PopSecurityMode::Stls}) {
    SCOPED_TRACE(static_cast<int>(mode));
    dir.WriteFile("KESTRO.LOG", "");
    user.PopSecurity = mode;
    PollUser(user);
    const Lines log = LogLines();
    size_t errors = 0;
    for (const std::string& line : log) {
      if (line.rfind("ERROR: ", 0) != 0) continue;
      ++errors;
      EXPECT_EQ(0u, line.find("ERROR: No secure connection to pop server 127.0.0.231: "
                              "certificate refused: "))
          << line;
    }
    EXPECT_EQ(1u, errors) << JoinLines(log);
    EXPECT_TRUE(Netmails().empty());
    EXPECT_EQ(1, server.MessageCount("alice"));
    EXPECT_FALSE(user.Changed);
  }

  // Unchecked: the connection goes through, with a warning on every one.
  TlsVerify = false;
  dir.WriteFile("KESTRO.LOG", "");
  user.PopSecurity = PopSecurityMode::Tls;
  // Delete mode makes this a full proof that the session runs through: the message is stored and
  // gone from the server afterwards, so the same certificate now only produces the warning.
  PollUser(user);
  EXPECT_EQ((Lines{"Trying POP3 mail server - 127.0.0.231", "Connected to 127.0.0.231",
                   "WARNING: The certificate of pop server 127.0.0.231 is not checked (TLS "
                   "Verify=No), the server is not proven",
                   "1 new messages for John Smith", "Getting message 1 of 1",
                   "Message deleted from server", "Connection finished"}),
            LogLines());
  EXPECT_EQ((Lines{"one"}), Subjects());
  EXPECT_EQ(0, server.MessageCount("alice"));
  ExpectPasswordHidden();
}

TEST_F(PopTlsTest, IPv6AddressInBrackets) {
  DovecotServer server(TlsDovecot("::1", PopCa().Server, 10110, 10995),
                       {{"alice", "Pa55-word-of-alice"}});
  server.Deliver("alice", Mail("one", "text\n"));
  server.Deliver("alice", Mail("two", "text\n"));
  user.Pop = "alice@[::1]:10995";
  user.PopSecurity = PopSecurityMode::Tls;
  PollUser(user);
  EXPECT_TRUE(Logged("Connected to [::1]:10995"));
  EXPECT_EQ((Lines{"one", "two"}), Subjects());

  server.Deliver("alice", Mail("three", "text\n"));
  // STLS begins on the ordinary POP3 port, so changing that default is what leads the value
  // without a port to this server. The log repeats the host as it was written, brackets included,
  // and Lastread continues from the two messages fetched over TLS.
  SetPopPort(10110);
  user.Pop = "alice@[::1]";
  user.PopSecurity = PopSecurityMode::Stls;
  PollUser(user);
  EXPECT_TRUE(Logged("Connected to [::1]"));
  EXPECT_EQ((Lines{"one", "two", "three"}), Subjects());
  EXPECT_EQ(3, user.PopLastread);
}

TEST_F(PopTlsTest, StlsFaultsEndTheSessionBeforeTheLogIn) {
  const std::string capa = "+OK\r\nUSER\r\nSTLS\r\n.\r\n";
  struct Case {
    std::string name;
    Script script;
    std::string error;
    bool quit;  // QUIT sent in the clear
  };
  // `quit` tells whether the plain dialogue can still be closed in order. It can when STLS is
  // missing or refused. Once the server has agreed to STLS, what follows belongs to the handshake,
  // so a QUIT in the clear would be out of place and the connection is dropped.
  const std::vector<Case> cases = {
      // Bytes behind the STLS reply would be read as if they came under TLS.
      {"pipelined",
       {Say("+OK ready\r\n"), ReadLine(), Say(capa), ReadLine(),
        Say("+OK Begin TLS\r\n+OK logged in\r\n")},
       "ERROR: The pop server 127.0.0.232 sent data behind its STLS reply, connection dropped",
       false},
      {"not offered",
       {Say("+OK ready\r\n"), ReadLine(), Say("+OK\r\nUSER\r\nTOP\r\n.\r\n")},
       "ERROR: The pop server 127.0.0.232 does not offer STLS",
       true},
      {"no CAPA",
       {Say("+OK ready\r\n"), ReadLine(), Say("-ERR what?\r\n")},
       "ERROR: The pop server 127.0.0.232 does not offer STLS",
       true},
      {"STLS refused",
       {Say("+OK ready\r\n"), ReadLine(), Say(capa), ReadLine(), Say("-ERR not now\r\n")},
       "ERROR: STLS is not accepted, server responce: not now",
       true},
      // The handshake never gets an answer: bounded by the time-out.
      {"stalls in the handshake",
       {Say("+OK ready\r\n"), ReadLine(), Say(capa), ReadLine(), Say("+OK Begin TLS\r\n"),
        Pause(3000)},
       "ERROR: No secure connection to pop server 127.0.0.232: TLS handshake failed: time-out",
       false},
  };
  // Must stay well below the 3000 ms pause of the stalling peer, so that the client's own time-out
  // ends the handshake and not the peer closing the connection.
  SetSocketTimeout(500);
  user.Pop = "alice@127.0.0.232";
  user.PopSecurity = PopSecurityMode::Stls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.WriteFile("KESTRO.LOG", "");
    ScriptedPeer peer = PopPeer(232, c.script);
    PollUser(user);
    const std::vector<std::string> commands = CommandsOf(peer);
    // What the peer received may include the raw bytes of a TLS handshake, which CommandsOf splits
    // like any other data. The lines are therefore tested for forbidden beginnings and for QUIT,
    // not compared with a full list.
    for (const std::string& command : commands) {
      EXPECT_NE(0u, command.rfind("USER", 0));
      EXPECT_NE(0u, command.rfind("PASS", 0));
    }
    EXPECT_EQ(c.quit, std::find(commands.begin(), commands.end(), "QUIT") != commands.end())
        << JoinLines(commands);
    EXPECT_EQ((Lines{"Trying POP3 mail server - 127.0.0.232", "Connected to 127.0.0.232", c.error,
                     "Connection finished"}),
              LogLines());
    EXPECT_FALSE(user.Changed);
  }
}

// The protection that does not fit the port, against Dovecot on 127.0.36.4 (STLS
// on 110, TLS from the first byte on 995): a client without TLS on 995 waits
// only a short while for the greeting that never comes, and each failure says
// which setting the port expects.
TEST_F(PopTlsTest, ASecurityThatDoesNotFitThePortNamesTheOneThatDoes) {
  DovecotServer server(TlsDovecot("127.0.36.4", PopCa().Server), {{"alice", user.PopPassword}});
  server.Deliver("alice", Mail("stays", "text\n"));
  SetSocketTimeout(10000);
  // Neither mode starts with TLS: both wait for a plain greeting, while the server on this port
  // waits for the client to begin the handshake. That is why the two polls end with the same
  // message, and why it can name the setting that fits.
  for (PopSecurityMode security : {PopSecurityMode::Stls, PopSecurityMode::None}) {
    dir.WriteFile("KESTRO.LOG", "");
    user.Pop = "alice@127.0.36.4:995";
    user.PopSecurity = security;
    PollUser(user);
    EXPECT_EQ((Lines{"Trying POP3 mail server - 127.0.36.4:995", "Connected to 127.0.36.4:995",
                     "ERROR: No greeting from the pop server 127.0.36.4:995: port 995 expects POP "
                     "Security=TLS"}),
              LogLines());
  }
  dir.WriteFile("KESTRO.LOG", "");
  user.Pop = "alice@127.0.36.4:110";
  user.PopSecurity = PopSecurityMode::Tls;
  PollUser(user);
  const Lines lines = LogLines();
  // In the opposite case the client starts a handshake and gets a plain greeting back. The text in
  // the middle of the error describes the TLS failure, so only its beginning and the advice at its
  // end are compared. The ASSERT guards the access to the third line.
  ASSERT_EQ(3u, lines.size()) << JoinLines(lines);
  EXPECT_EQ(0u, lines[2].rfind("ERROR: No secure connection to pop server 127.0.36.4:110: ", 0))
      << lines[2];
  EXPECT_NE(std::string::npos, lines[2].find("; port 110 expects POP Security=STLS")) << lines[2];
  EXPECT_TRUE(Netmails().empty());
  EXPECT_EQ(1, server.MessageCount("alice"));
  ExpectPasswordHidden();
}

// ---- keep mode by unique ids ----

TEST_F(PopTest, UniqueIdsFetchEveryMessageOnceWhateverIsDeletedMeanwhile) {
  DovecotServer server(235);
  PopFrom(235);
  user.PopUidl = true;
  for (const char* subject : {"one", "two", "three"})
    server.Deliver("alice", Mail(subject, "text\n"));
  PollUser(user);
  EXPECT_TRUE(Logged("3 new messages for John Smith"));
  EXPECT_EQ((Lines{"one", "two", "three"}), Subjects());
  EXPECT_EQ(3, user.PopLastread);

  // Another client (webmail) deletes the first two; two more arrive. By
  // number, message 3 would now be "five" and "four" would be lost.
  server.Remove("alice", 1);
  // Number 1 again, because the second message moves up once the first is removed.
  server.Remove("alice", 1);
  server.Deliver("alice", Mail("four", "text\n"));
  server.Deliver("alice", Mail("five", "text\n"));
  dir.WriteFile("KESTRO.LOG", "");
  PollUser(user);
  EXPECT_EQ((Lines{"Trying POP3 mail server - 127.0.0.235", "Connected to 127.0.0.235",
                   "2 new messages for John Smith", "Getting message 1 of 2",
                   "Getting message 2 of 2", "Connection finished"}),
            LogLines());
  EXPECT_EQ((Lines{"one", "two", "three", "four", "five"}), Subjects());
  // With unique ids Lastread no longer decides what is new. It is still set to the number of
  // messages on the server, here "three", "four" and "five", so that a later run that has to count
  // by number starts from a sensible place.
  EXPECT_EQ(3, user.PopLastread) << "the server's count";
  EXPECT_EQ(3, server.MessageCount("alice"));
  // Only the ids of messages still on the server are kept, after the line
  // that says the account has a record.
  const std::string state = dir.ReadFile("KESTRO.UID");
  // Four lines are the account's own line and three ids: those of "one" and "two" are dropped, as
  // the server no longer lists them. The account line has an empty id, so the file begins with the
  // blank that separates id and account.
  EXPECT_EQ(4, std::count(state.begin(), state.end(), '\n')) << state;
  EXPECT_EQ(0u, state.find(" alice@127.0.0.235\r\n")) << state;

  dir.WriteFile("KESTRO.LOG", "");
  PollUser(user);
  EXPECT_TRUE(Logged("0 new messages for John Smith"));
  EXPECT_EQ(5u, Netmails().size());
  // KESTRO.UI$ is the work file of the record; none may be left once the polls are over.
  EXPECT_FALSE(dir.Exists("KESTRO.UI$"));
}

TEST_F(PopTest, UniqueIdsOfOtherAccountsStayAndALinkIsNotWrittenThrough) {
  DovecotServer server(236);
  PopFrom(236);
  user.PopUidl = true;
  server.Deliver("alice", Mail("one", "text\n"));
  // A record of another log-in that the run has no reason to touch. The file is written anew when
  // Alice's ids are added, so Bob's line has to be carried over exactly as it was.
  dir.WriteFile("KESTRO.UID", "00000001abcdef bob@other.example\r\n");
  dir.WriteFile("elsewhere", "untouched");
  // Puts a link at the very name the client uses for its work file. Opening it for writing in the
  // ordinary way would overwrite the file it points to. The ASSERT matters, since without the link
  // the check of that file would prove nothing.
  ASSERT_EQ(0, symlink("elsewhere", (dir.Path() + "/KESTRO.UI$").c_str()));
  PollUser(user);
  EXPECT_EQ((Lines{"one"}), Subjects());
  EXPECT_EQ("untouched", dir.ReadFile("elsewhere"));
  const std::string state = dir.ReadFile("KESTRO.UID");
  EXPECT_NE(std::string::npos, state.find("00000001abcdef bob@other.example\r\n")) << state;
  EXPECT_NE(std::string::npos, state.find(" alice@127.0.0.236\r\n")) << state;
}

TEST_F(PopTest, WithoutUsableIdsMessagesAreCountedByNumber) {
  struct Case {
    std::string name;
    std::string uidl;
    bool warned;
  };
  // A refusal gives no warning, because UIDL is an optional command and a server may well lack it.
  // A listing that was given but cannot be relied on does give one. Either way the client goes on
  // with LIST and counts by number, and a partly usable listing is not used in part.
  const std::vector<Case> cases = {
      {"refused", "-ERR no\r\n", false},
      {"an id with a blank", "+OK\r\n1 abc def\r\n2 xyz\r\n.\r\n", true},
      {"a message without id", "+OK\r\n1 abc\r\n.\r\n", true},
      // By the id, the second would pass for fetched once the first was.
      {"one id for two messages", "+OK\r\n1 X\r\n2 X\r\n.\r\n", true},
      {"one message twice", "+OK\r\n1 X\r\n1 Y\r\n.\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.WriteFile("KESTRO.LOG", "");
    user.PopUidl = true;
    // Set again for each case, as the previous one has moved it to 2. With two messages on the
    // server the count by number gives 2 - 1 = 1 new message, so RETR 2 shows that the ids were
    // left out of the decision.
    user.PopLastread = 1;
    ScriptedPeer peer =
        PopPeer(233, LogIn("+OK 2 200\r\n") + Script{ReadLine(), Say(c.uidl)} + Listing(2) +
                         Script{ReadLine(), Say("+OK\r\n" + Mail("two", "text\r\n") + ".\r\n"),
                                ReadLine(), Say("+OK\r\n")});
    PopFrom(233);
    PollUser(user);
    const Lines commands = CommandsOf(peer);
    EXPECT_EQ((Lines{"USER alice", "PASS secret", "STAT", "UIDL", "LIST", "RETR 2", "QUIT"}),
              commands);
    EXPECT_TRUE(Logged("1 new messages for John Smith")) << JoinLines(LogLines());
    // Comparing the two booleans checks both directions: the warning has to be there for bad
    // listings and has to be absent after a plain refusal.
    EXPECT_EQ(c.warned, Logged("WARNING: The unique ids the server gives cannot be used, "
                               "messages are counted by their numbers"))
        << JoinLines(LogLines());
    EXPECT_EQ(2, user.PopLastread);
  }
}

TEST_F(PopTest, UniqueIdsAreHeldWithinABound) {
  // Listings of 65536 lines each way: a slow machine (or a sanitizer build)
  // must not run into the fixture's short time-out, which is no bound this
  // test is about.
  SetSocketTimeout(60000);
  // The last message is the new one, whichever way it is counted.
  struct Case {
    std::string name;
    int count;
    size_t idLength;
    std::string record;  // KESTRO.UID before the run
    bool uidl;           // UIDL asked
    std::string warning;
  };
  std::string fullRecord;
  // Counts from 0 to 65536 inclusive, which makes 65537 ids, one more than is kept for an account.
  for (int n = 0; n <= 65536; ++n) fullRecord += "r" + std::to_string(n) + " alice@127.0.32.4\r\n";
  // Each bound is passed on its own. 65536 ids of 8 characters make 524288, within both bounds;
  // one message more breaks the count, which STAT already tells, so UIDL is not asked. 2200 ids of
  // 500 characters make 1100000, more than 1048576, and that shows only in the listing. An
  // overfull record is noticed before UIDL is sent, even with three messages on the server.
  const std::vector<Case> cases = {
      {"as many messages as ids are held", 65536, 8, "", true, ""},
      {"one message more", 65537, 8, "", false,
       "WARNING: The server holds 65537 messages, more than the 65536 whose unique ids are kept, "
       "messages are counted by their numbers"},
      {"ids of more than a megabyte", 2200, 500, "", true,
       "WARNING: The unique ids the server gives take more than 1048576 characters, messages are "
       "counted by their numbers"},
      {"a record of more ids than are held", 3, 8, fullRecord, false,
       "WARNING: KESTRO.UID holds more unique ids of alice@127.0.32.4 than are kept, messages are "
       "counted by their numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.WriteFile("KESTRO.LOG", "");
    if (c.record.empty()) {
      // The first case leaves a record behind, so it is removed here to keep one case from
      // deciding the next.
      std::filesystem::remove("KESTRO.UID");
    } else {
      dir.WriteFile("KESTRO.UID", c.record);
    }
    user.PopUidl = true;
    // One less than the count, so counting by number finds one new message, the last. With usable
    // ids and no record yet, the same value marks all the earlier messages as fetched, and the
    // expected RETR is the same in every case.
    user.PopLastread = c.count - 1;
    std::string listing = "+OK\r\n";
    for (int n = 1; n <= c.count; ++n) {
      std::string id = "u" + std::to_string(n);
      // Pads the id with x to the wanted length. The longest number used makes "u65537", six
      // characters, so nothing is cut off at 8 and the ids stay different from one another.
      id.resize(c.idLength, 'x');
      listing += std::to_string(n) + " " + id + "\r\n";
    }
    Script script = LogIn("+OK " + std::to_string(c.count) + " 100\r\n");
    // The step is added only if the client is expected to send UIDL. Otherwise the peer would
    // answer LIST with the listing of ids and the dialogue would be out of step.
    if (c.uidl) script = script + Script{ReadLine(), Say(listing + ".\r\n")};
    script = script + Listing(c.count) +
             Script{ReadLine(), Say("+OK\r\n" + Mail("last", "text\r\n") + ".\r\n"), ReadLine(),
                    Say("+OK\r\n")};
    ScriptedPeer peer("127.0.32.4", 110, script);
    user.Pop = "alice@127.0.32.4";
    PollUser(user);
    const Lines commands = CommandsOf(peer);
    Lines expected = {"USER alice", "PASS secret", "STAT"};
    if (c.uidl) expected.push_back("UIDL");
    expected = expected + Lines{"LIST", "RETR " + std::to_string(c.count), "QUIT"};
    EXPECT_EQ(expected, commands);
    EXPECT_TRUE(Logged("1 new messages for John Smith")) << JoinLines(LogLines());
    if (c.warning.empty()) {
      // Used: the messages counted by POP Lastread are recorded with the new one.
      const std::string state = dir.ReadFile("KESTRO.UID");
      // One line for each message and one for the account itself, so 65537 lines for the largest
      // case: the bound applies to the ids and not to the lines of the file.
      EXPECT_EQ(c.count + 1, std::count(state.begin(), state.end(), '\n'));
    } else {
      EXPECT_TRUE(Logged(c.warning)) << JoinLines(LogLines());
    }
    EXPECT_EQ(c.count, user.PopLastread);
  }
}

TEST_F(PopTest, FetchedIdsFollowTheAccountToAnotherPort) {
  DovecotOptions options;
  options.Address = "127.0.32.1";
  DovecotServer server(options, {{"alice", "secret"}});
  server.Deliver("alice", Mail("one", "text\n"));
  server.Deliver("alice", Mail("two", "text\n"));
  user.PopUidl = true;
  user.Pop = "alice@127.0.32.1:110";
  PollUser(user);
  ASSERT_EQ((Lines{"one", "two"}), Subjects());

  // As an earlier version wrote it: keyed by the POP value as written, with no
  // line for the account itself. Another log-in's record stays as it is.
  std::string state = dir.ReadFile("KESTRO.UID");
  ASSERT_EQ(0u, state.find(" alice@127.0.32.1\r\n")) << state;
  // Drops the account's own line, then writes the port behind the account in each remaining line.
  // The ASSERT before makes sure that the first line really is the one to drop.
  state.erase(0, state.find('\n') + 1);
  // Inserts four characters before each line end and steps over six, the insertion and the CRLF
  // itself. A smaller step would find the same line end again and insert without end.
  for (size_t at = 0; (at = state.find("\r\n", at)) != std::string::npos; at += 6)
    state.insert(at, ":110");
  dir.WriteFile("KESTRO.UID", state + "0000beef bob@127.0.32.1:110\r\n");

  // The same account on the default port: only the
  // new message is fetched, even with POP Lastread lost.
  server.Deliver("alice", Mail("three", "text\n"));
  user.Pop = "alice@127.0.32.1";
  // With Lastread at 0 a count by number would fetch all three messages. Only the ids read from
  // the record can show that the first two are already here, so the single new message proves that
  // the entries with the port were recognised as this account's.
  user.PopLastread = 0;
  dir.WriteFile("KESTRO.LOG", "");
  PollUser(user);
  EXPECT_TRUE(Logged("1 new messages for John Smith")) << JoinLines(LogLines());
  EXPECT_EQ((Lines{"one", "two", "three"}), Subjects());
  state = dir.ReadFile("KESTRO.UID");
  // Alice's entries are rewritten without the port, so one account does not end up with two sets
  // of ids. Bob's entry keeps its port, because only the account being polled is converted.
  EXPECT_EQ(std::string::npos, state.find("alice@127.0.32.1:110")) << state;
  EXPECT_NE(std::string::npos, state.find("0000beef bob@127.0.32.1:110\r\n")) << state;
  // Bob's line, Alice's own and the ids of her three messages.
  EXPECT_EQ(5, std::count(state.begin(), state.end(), '\n')) << state;
}

TEST_F(PopTest, APasswordTheServerEchoesIsBlankedInTheLogAndOnTheConsole) {
  user.PopPassword = "pop-PW-88";
  user.Pop = "alice@127.0.32.3";
  // The peer puts the received command into its refusal, and the client normally appends the
  // server's words to the error. The password must be replaced before that text reaches the log or
  // the console. The mask is eight asterisks for a password of nine characters, so it does not
  // follow the length.
  ScriptedPeer peer("127.0.32.3", 110,
                    {Say("+OK ready\r\n"), ReadLine(), Say("+OK\r\n"), ReadLine(),
                     Say("-ERR failed for: PASS pop-PW-88\r\n")});
  PollUser(user);
  peer.Finish();
  EXPECT_TRUE(Logged("ERROR: Password is not accepted, server responce: failed for: PASS ********"))
      << JoinLines(LogLines());
  EXPECT_EQ(std::string::npos, dir.ReadFile("KESTRO.LOG").find("pop-PW-88"));
  EXPECT_EQ(std::string::npos, console.Text.find("pop-PW-88")) << console.Text;
}

}  // namespace
