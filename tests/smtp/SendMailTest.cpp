/*
 * Exercises a delivery from the recipient and message files to the SMTP dialogue, the log and the
 * console. Send writes both files and calls SendMail for a plain yes or no; tests that need the
 * outcome, stage or reply call DeliverMail. The other end is a real server that records mail, a
 * scripted peer that plays fixed replies, or Postfix's smtp-sink. A scripted peer must exist
 * before SetSmtpPort is called, because its port is known only then. The port, the socket time-out
 * and the replaced socket functions outlive a test unless they are put back.
 */
#include "smtp/SendMail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/SocketLibrary.h"
#include "net/TSocket.h"
#include "net/WinSock.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Platform.h"
#include "support/FaultyFileApi.h"
#include "support/NodeDir.h"
#include "support/PostfixSink.h"
#include "support/ScriptedPeer.h"
#include "support/SmtpServer.h"

namespace {

// Each test with a real server has its own address in 127.0.0.10-29 (tests run
// in parallel); scripted peers listen on 127.0.0.20 at a free port,
// reached through SetSmtpPort, and nobody listens on 127.0.0.21.
const std::string kPeerAddress = "127.0.0.20";

// A node directory with a captured console and a clock that does not pause
// (but counts the pauses asked for).
class SendMailTest : public testing::Test {
 protected:
  // The socket time-out is not set here; a test that depends on a short one sets it before it
  // delivers.
  SendMailTest()
      : clock_(platform::LocalTime{2026, 3, 1, 12, 0, 0, 0}),
        useClock_(clock_),
        useConsole_(console_) {}
  ~SendMailTest() override {
    // Undoes what the scripted tests change, whichever way the test ended.
    SetSmtpPort(25);
    SetSocketTimeout(60000);
  }

  // Rewrites both files on each call, so a test can send several times. The line ends in
  // `recipients` and `message` reach the files as given, which the tests of lone line feeds rely
  // on.
  bool Send(const std::string& server, const std::string& recipients, const std::string& message,
            const std::string& from = "sender@fido.example") {
    dir_.WriteFile("KESTRO.ADR", recipients);
    dir_.WriteFile("KESTRO.MSG", message);
    return SendMail(server, from, "KESTRO.ADR", "KESTRO.MSG");
  }
  std::string Log() const { return dir_.ReadFile("KESTRO.LOG"); }
  // Matches up to the line end, so a text ending in "Answer - " is found only if the reply was
  // empty. The two blanks keep a text from matching in the middle of a longer message.
  bool Logged(const std::string& text) const {
    return Log().find("  " + text + "\r\n") != std::string::npos;
  }

  NodeDir dir_;
  // Declared ahead of useClock_, as console_ is ahead of useConsole_: each scope refers to the
  // object before it and is destroyed first.
  platform::FixedClock clock_;
  platform::ScopedClock useClock_;
  platform::CapturingConsole console_;
  platform::ScopedConsole useConsole_;
};

// Holds the lines most easily damaged in transit: a lone dot, a line that already starts with two
// dots, and a body line that looks like a From field.
const std::string kMessage =
    "From: Sender <sender@fido.example>\r\n"
    "Subject: Test\r\n"
    "\r\n"
    "Hello.\r\n"
    ".\r\n"
    "..two\r\n"
    "From: in the body gets no To line\r\n"
    "last line\r\n";

TEST_F(SendMailTest, DeliversToARealServer) {
  SmtpServer server(10);
  // The file also has an indented address and an empty line: the blanks are dropped and the empty
  // line counts as no recipient.
  ASSERT_TRUE(Send(server.Address(), "one@example.org\r\n  two@example.org\r\n\r\n", kMessage));

  std::vector<ReceivedMail> mails = server.Messages();
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ("sender@fido.example", mails[0].MailFrom);
  EXPECT_EQ((std::vector<std::string>{"one@example.org", "two@example.org"}), mails[0].RcptTo);
  // The text arrives as written, with the To line after From and the empty
  // line that ends it.
  EXPECT_EQ(
      "From: Sender <sender@fido.example>\r\n"
      "To: one@example.org, two@example.org\r\n"
      "Subject: Test\r\n"
      "\r\n"
      "Hello.\r\n"
      ".\r\n"
      "..two\r\n"
      "From: in the body gets no To line\r\n"
      "last line\r\n"
      "\r\n",
      mails[0].Data);
  // The whole console text is compared, so an extra or missing progress line fails the test. The
  // recipient line appears once per address.
  EXPECT_EQ(
      "Connecting to SMTP server...\n"
      "Connected to 127.0.0.10\n"
      "Sending FROM command...\n"
      "Sending TO address...\n"
      "Sending TO address...\n"
      "Sending the message text\n"
      "Waiting for the acceptation...\n"
      "Message from <sender@fido.example> sent\n"
      "Logging off from the server...\n",
      console_.Text);
  EXPECT_TRUE(Logged("Message from <sender@fido.example> sent")) << Log();
  EXPECT_EQ(0, clock_.PausedMilliseconds) << "replies that come whole need no pause";
  // Nothing is changed in the input files.
  EXPECT_EQ(kMessage, dir_.ReadFile("KESTRO.MSG"));
}

// A From field folded over several lines (a long encoded name) stays whole:
// the To line follows its last continuation line, also when the header
// ends right there or the file ends inside the field.
TEST_F(SendMailTest, ToLineFollowsAFoldedFromField) {
  SmtpServerOptions on;
  on.Host = "127.0.34.30";
  SmtpServer server(0, on);
  // Two continuation lines, one opened by a blank and one by a tab, as both mark a folded field.
  const std::string from =
      "From: =?utf-8?Q?=D0=98=D0=B2=D0=B0=D0=BD_?=\r\n =?utf-8?Q?=D0=9F=D0=B5?=\r\n"
      "\t<ivan@example.org>\r\n";
  struct Case {
    const char* name;
    std::string message, want;
  };
  // In the last case the final CR LF is cut off; the expected text has it again, since the To line
  // must not run on from the From field.
  const std::vector<Case> cases = {
      {"more header after it", from + "Subject: s\r\n\r\nbody\r\n",
       from + "To: a@example.org\r\nSubject: s\r\n\r\nbody\r\n\r\n"},
      {"the header ends after it", from + "\r\nbody\r\n",
       from + "To: a@example.org\r\n\r\nbody\r\n\r\n"},
      {"the file ends inside it", from, from + "To: a@example.org\r\n"},
      {"the file ends without a line end", from.substr(0, from.size() - 2),
       from + "To: a@example.org\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves all cases and keeps their mails, so the new one is found by comparing
    // counts.
    const size_t before = server.Messages().size();
    ASSERT_TRUE(Send(server.Address(), "a@example.org\r\n", c.message));
    const std::vector<ReceivedMail> mails = server.Messages();
    ASSERT_EQ(before + 1, mails.size());
    EXPECT_EQ(c.want, mails.back().Data);
  }
}

TEST_F(SendMailTest, RefusedRecipientIsLeftOutOfTheToLine) {
  SmtpServerOptions options;
  options.RefuseRcpt = {"nobody@example.org"};
  SmtpServer server(11, options);
  ASSERT_TRUE(Send(server.Address(), "a@example.org\r\nnobody@example.org\r\nc@example.org\r\n",
                   "From: x@y\r\nSubject: s\r\n\r\nbody\r\n"));
  std::vector<ReceivedMail> mails = server.Messages();
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ((std::vector<std::string>{"a@example.org", "c@example.org"}), mails[0].RcptTo);
  // Parsed by Python as well, to show that the field reads as a header and not just as matching
  // bytes. The refused address can be left out because the text goes out after the recipients have
  // been answered.
  EXPECT_EQ("a@example.org, c@example.org\n", PythonOnMail(mails[0].Data, "print(msg['To'])"));
  EXPECT_TRUE(
      Logged("ERROR: Server refused address nobody@example.org, Answer - 550 5.1.1 No "
             "such user here"))
      << Log();
}

TEST_F(SendMailTest, FoldsALongToLine) {
  SmtpServer server(12);
  // Five addresses of 20 characters each.
  std::string recipients;
  // Eight letters and the 12 characters of "@example.org" make 20.
  for (char c = 'a'; c <= 'e'; ++c) recipients += std::string(8, c) + "@example.org\r\n";
  ASSERT_TRUE(Send(server.Address(), recipients, "From: x@y\r\n\r\nbody\r\n"));
  std::vector<ReceivedMail> mails = server.Messages();
  ASSERT_EQ(1u, mails.size());
  // The first line has 4 + 3 x 22 = 70 characters, counting the comma and blank after each
  // address; a fourth address would bring it to 90. The fold keeps that blank and starts the next
  // line with a tab.
  EXPECT_EQ(
      "From: x@y\r\n"
      "To: aaaaaaaa@example.org, bbbbbbbb@example.org, cccccccc@example.org, \r\n"
      "\tdddddddd@example.org, eeeeeeee@example.org\r\n"
      "\r\n"
      "body\r\n"
      "\r\n",
      mails[0].Data);
  // Python's default parser leaves the fold in the value, so the expected text contains the line
  // break and the tab.
  EXPECT_EQ(
      "aaaaaaaa@example.org, bbbbbbbb@example.org, cccccccc@example.org, \r\n"
      "\tdddddddd@example.org, eeeeeeee@example.org\n",
      PythonOnMail(mails[0].Data, "print(msg['To'])"));
}

TEST_F(SendMailTest, RefusalsEndTheDialogue) {
  struct Case {
    int lastOctet;
    SmtpServerOptions options;
    std::string recipients;
    std::string logLine;
  };
  // Each of these three refuses at a different command: the sender, DATA, and all recipients.
  SmtpServerOptions refuseFrom;
  refuseFrom.RefuseFrom = true;
  SmtpServerOptions refuseData;
  refuseData.RefuseData = true;
  SmtpServerOptions refuseAll;
  refuseAll.RefuseRcpt = {"a@example.org", "b@example.org"};
  const std::vector<Case> cases = {
      {13, refuseFrom, "a@example.org\r\n",
       "ERROR: Server refused the message, Answer - 550 5.7.1 Sender refused"},
      {14, refuseData, "a@example.org\r\n",
       "ERROR: Server refused the message, Answer - 554 5.6.0 Message refused"},
      {15, refuseAll, "a@example.org\r\nb@example.org\r\n",
       "ERROR: No recepients recognised by the server"},
      {15, {}, "", "ERROR: No recepients recognised by the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logLine);
    // The server lives for one pass of the loop, which lets the last two cases both use
    // 127.0.0.15.
    SmtpServer server(c.lastOctet, c.options);
    // Emptied for each case, so that the check for "Logging off" looks at this dialogue alone.
    console_.Text.clear();
    EXPECT_FALSE(Send(server.Address(), c.recipients, "From: x@y\r\n\r\nbody\r\n"));
    EXPECT_TRUE(server.Messages().empty());
    EXPECT_TRUE(Logged(c.logLine)) << Log();
    EXPECT_EQ(std::string::npos, console_.Text.find("Logging off")) << "no QUIT after a failure";
  }
}

TEST_F(SendMailTest, MissingRecipientFileGivesNoRecipients) {
  SmtpServer server(16);
  dir_.WriteFile("KESTRO.MSG", "From: x@y\r\n\r\nbody\r\n");
  // Called directly, because Send would create the recipient file whose absence is being tested.
  EXPECT_FALSE(SendMail(server.Address(), "x@y", "KESTRO.ADR", "KESTRO.MSG"));
  EXPECT_TRUE(Logged("ERROR: No recepients recognised by the server")) << Log();
}

TEST_F(SendMailTest, DotsStartingLongLinesAndTheirPieces) {
  SmtpServer server(23);
  // A line of 600 characters is read in pieces of 255; only the piece that
  // starts the line gets the extra dot, and the line reaches the server whole.
  std::string longLine = "." + std::string(254, 'x') + "." + std::string(344, 'y');
  // The first piece of longLine is its dot and 254 x, so its second dot opens the second piece in
  // the middle of the line. Doubling that dot would leave an extra one in the text, as the server
  // strips only a dot that starts a line.
  std::string message = "Subject: no From line\r\n\r\n" + longLine + "\r\n...\r\n";
  ASSERT_TRUE(Send(server.Address(), "a@example.org\r\n", message));
  std::vector<ReceivedMail> mails = server.Messages();
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ("Subject: no From line\r\n\r\n" + longLine + "\r\n...\r\n\r\n", mails[0].Data)
      << "no To line without a From line";
}

TEST_F(SendMailTest, LoneLineFeedsBecomeLineEnds) {
  SmtpServer server(17);
  // Lone LFs: the server must see CR LF, and dot transparency applies to the
  // lines they start (an unstuffed "." line would end the text early).
  std::string message = "From: x@y\nSubject: s\n\nfirst\n.\n.hidden\r\nlast";
  // Mixes both kinds of line end, and the last line has none.
  ASSERT_TRUE(Send(server.Address(), "a@example.org\r\n", message));
  std::vector<ReceivedMail> mails = server.Messages();
  ASSERT_EQ(1u, mails.size());
  // Dots stay single after the server has removed the added ones. The unfinished last line gets
  // its CR LF before the closing empty line.
  EXPECT_EQ(
      "From: x@y\r\n"
      "To: a@example.org\r\n"
      "Subject: s\r\n"
      "\r\n"
      "first\r\n"
      ".\r\n"
      ".hidden\r\n"
      "last\r\n"
      "\r\n",
      mails[0].Data);
  EXPECT_EQ("first\r\n.\r\n.hidden\r\nlast\r\n\r\n",
            PythonOnMail(mails[0].Data, "sys.stdout.write(msg.get_payload())"));
}

TEST_F(SendMailTest, AddressesWithControlCharactersAreNeverSent) {
  SmtpServer server(18);
  // Addresses are separated by CR LF. The lone LF therefore stays inside the second address, where
  // it would start a command line of its own if it were sent.
  ASSERT_TRUE(Send(server.Address(),
                   "good@example.org\r\nbad@example.org\nRCPT TO:<evil@example.org>\r\n"
                   "tab\t@example.org\r\n",
                   "From: x@y\r\n\r\nbody\r\n"));
  std::vector<ReceivedMail> mails = server.Messages();
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ((std::vector<std::string>{"good@example.org"}), mails[0].RcptTo);
  // The log shows the LF as a blank, so the refusal stays on one log line; the tab in the next one
  // is kept.
  EXPECT_TRUE(
      Logged("ERROR: Server refused address bad@example.org RCPT TO:<evil@example.org>, "
             "not sent: the address holds a control character"))
      << Log();
  EXPECT_TRUE(
      Logged("ERROR: Server refused address tab\t@example.org, not sent: the address "
             "holds a control character"))
      << Log();

  // A sender with a line end in it fails the delivery before any connection.
  console_.Text.clear();
  EXPECT_FALSE(Send(server.Address(), "good@example.org\r\n", "From: x@y\r\n\r\nbody\r\n",
                    "x@y>\nRCPT TO:<evil@example.org"));
  // Still the one mail from the first delivery.
  EXPECT_EQ(1u, server.Messages().size());
  EXPECT_EQ(std::string::npos, console_.Text.find("Connecting")) << console_.Text;
  EXPECT_TRUE(
      Logged("ERROR: Could not send the message, the sender address x@y> RCPT "
             "TO:<evil@example.org holds a control character"))
      << Log();
}

TEST_F(SendMailTest, UnreadableMessageIsNotDelivered) {
  SmtpServer server(19);
  // The message file is missing: DATA was accepted, but the server must not
  // get an end of text for an empty message.
  dir_.WriteFile("KESTRO.ADR", "a@example.org\r\n");
  EXPECT_FALSE(SendMail(server.Address(), "x@y", "KESTRO.ADR", "KESTRO.MSG"));
  EXPECT_TRUE(server.Messages().empty());
  EXPECT_NE(std::string::npos, Log().find("ERROR: Could not open the message file KESTRO.MSG"))
      << Log();
  // Looks for the bare word, so no success line in any wording gets by.
  EXPECT_EQ(std::string::npos, Log().find("sent"));

  // A read error half-way through: the part sent must not become a message.
  std::string message = "From: x@y\r\n\r\n";
  // Some 20 KB of text, so that part of the message is already on its way when the read fails.
  for (int i = 0; i < 2000; ++i) message += "line " + std::to_string(i) + "\r\n";
  FaultyFileApi disk;
  disk.Fail(FaultyFileApi::kRead, "KESTRO.MSG", EIO, 2);
  platform::ScopedFileApi useDisk(disk);
  // The connection has to end without the final dot, since the dot would turn the partial text
  // into a complete mail.
  EXPECT_FALSE(Send(server.Address(), "a@example.org\r\n", message));
  EXPECT_TRUE(server.Messages().empty());
  EXPECT_NE(std::string::npos, Log().find("ERROR: Could not read the message file KESTRO.MSG"))
      << Log();
}

TEST_F(SendMailTest, PartialSendsAreCompleted) {
  SmtpServer server(22);
  // A system that takes at most 7 bytes per send.
  static winsock::SendFunction realSend;
  // Taken before the replacement, so that the short version has the system's own function to call.
  // It is static because a lambda turned into a plain function pointer cannot capture a local
  // variable.
  realSend = reinterpret_cast<winsock::SendFunction>(winsock::SystemSocketExport("send"));
  winsock::ReplaceExport("send",
                         reinterpret_cast<winsock::EntryPoint>(
                             +[](int handle, const void* buffer, int32_t count, int timeout) {
                               return realSend(handle, buffer, count < 7 ? count : 7, timeout);
                             }));
  std::string message = "From: x@y\r\n\r\n";
  for (int i = 0; i < 500; ++i) message += "line " + std::to_string(i) + " of the text\r\n";
  // The result is kept rather than asserted here: a fatal assertion would return with the
  // replacement still installed.
  bool sent = Send(server.Address(), "a@example.org\r\n", message);
  winsock::ReplaceExport("send", nullptr);
  ASSERT_TRUE(sent);
  std::vector<ReceivedMail> mails = server.Messages();
  ASSERT_EQ(1u, mails.size());
  // "From: x@y" and its CR LF take 11 characters. The To line belongs right after them, so the
  // rest of the message is compared from offset 11.
  EXPECT_EQ("From: x@y\r\nTo: a@example.org\r\n" + message.substr(11) + "\r\n", mails[0].Data);
}

TEST_F(SendMailTest, ConnectionFailures) {
  // Nobody listens on this address.
  EXPECT_FALSE(Send("127.0.0.21", "a@example.org\r\n", "From: x@y\r\n"));
  EXPECT_TRUE(Logged("ERROR: Could not connect to SMTP server")) << Log();

  // With the library missing the delivery fails on opening the socket, a step earlier than the
  // refused connection above, and logs a different error.
  winsock::SimulateMissingLibrary(true);
  EXPECT_FALSE(Send("127.0.0.21", "a@example.org\r\n", "From: x@y\r\n"));
  // Switched back before the check, so that later tests have sockets again.
  winsock::SimulateMissingLibrary(false);
  EXPECT_TRUE(Logged("ERROR: Could not open socket, Status - 10091")) << Log();
}

// The settings of a delivery to the scripted peer: plain SMTP, no login.
SmtpSettings PeerSettings() {
  // The port is left alone, so the one given to SetSmtpPort applies.
  SmtpSettings settings;
  settings.Host = kPeerAddress;
  return settings;
}

// The dialogue of a scripted peer: greeting, then one reply per command.
std::vector<PeerStep> Dialogue(std::vector<std::string> replies) {
  // Reply 0 is the greeting and waits for nothing. Replies 1 to 4 answer EHLO, MAIL FROM, RCPT TO
  // and DATA, 5 the text and 6 QUIT. The numbering holds for one recipient and no login.
  std::vector<PeerStep> steps;
  for (size_t i = 0; i < replies.size(); ++i) {
    // The text has many lines, so reply 5 waits for the final dot; after a single line it would
    // come too early.
    if (i > 0) steps.push_back(i == 5 ? ReadUntil("\r\n.\r\n") : ReadLine());
    steps.push_back(Say(replies[i]));
  }
  return steps;
}

// Takes one more command before closing, so the client's write succeeds and the loss shows when it
// reads the reply.
std::vector<PeerStep> ThenHangUp(std::vector<PeerStep> steps) {
  steps.push_back(ReadLine());
  steps.push_back(HangUp());
  return steps;
}

TEST_F(SendMailTest, RepliesInFragmentsAndSeveralLines) {
  // A multi-line greeting cut inside its codes, a continuation line in a read
  // of its own, a line end split between reads.
  std::vector<PeerStep> script = {Say("22"),
                                  Pause(50),
                                  Say("0-first line\r\n2"),
                                  Pause(50),
                                  Say("20-second\r\n220 ready\r"),
                                  Pause(50),
                                  Say("\n"),
                                  ReadLine(),
                                  Say("250-hello\r\n"),
                                  Pause(50),
                                  Say("250 hello\r\n"),
                                  ReadLine(),
                                  Say("250 ok\r\n"),
                                  ReadLine(),
                                  Say("250 ok\r\n"),
                                  ReadLine(),
                                  Say("354 go ahead\r\n"),
                                  ReadUntil("\r\n.\r\n"),
                                  Say("2"),
                                  Pause(50),
                                  Say("50 queued\r\n"),
                                  ReadLine(),
                                  Say("221 bye\r\n")};
  ScriptedPeer peer(kPeerAddress, 0, script);
  SetSmtpPort(peer.Port());
  ASSERT_TRUE(Send(kPeerAddress, "a@example.org\r\n", "From: x@y\r\n\r\nbody\r\n")) << Log();
  std::string received = peer.Finish();
  // The peer's whole input is compared, so a command sent twice after a fragmented reply would
  // show.
  EXPECT_EQ("EHLO " + platform::MachineName() +
                "\r\n"
                "MAIL FROM:<sender@fido.example>\r\n"
                "RCPT TO:<a@example.org>\r\n"
                "DATA\r\n"
                "From: x@y\r\nTo: a@example.org\r\n\r\nbody\r\n\r\n.\r\n"
                "QUIT\r\n",
            received);
  EXPECT_EQ(std::string::npos, Log().find("ERROR")) << Log();
  EXPECT_EQ(0, clock_.PausedMilliseconds)
      << "the rest of a reply is waited for by the read, not by a pause";
}

TEST_F(SendMailTest, ServerGoingAwayFailsTheCommand) {
  struct Case {
    std::string name;
    std::vector<PeerStep> script;
    std::string logLine;
  };
  // Entries ending in "Answer - " expect an empty reply; a reply cut off by the close is logged as
  // far as it came, as in "421 bu". After a refused EHLO the client tries HELO, and the answer to
  // that one is logged.
  const std::vector<Case> cases = {
      {"close instead of the greeting", {HangUp()}, "ERROR: Server is not ready, Answer - "},
      {"close after a partial reply",
       {Say("421 bu"), HangUp()},
       "ERROR: Server is not ready, Answer - 421 bu"},
      {"close instead of the MAIL reply", ThenHangUp(Dialogue({"220 hi\r\n", "250 hello\r\n"})),
       "ERROR: Server refused the message, Answer - "},
      {"reset after DATA",
       [] {
         // One reply short of a full delivery: the peer reads the first line of the text and
         // resets the connection with the rest unread.
         auto s =
             Dialogue({"220 hi\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"});
         s.push_back(ReadLine());
         s.push_back(Reset());
         return s;
       }(),
       "ERROR: Server refused the message, Answer - "},
      {"only continuation lines",
       {Say("220-one\r\n220-two\r\n"), HangUp()},
       "ERROR: Server is not ready, Answer - 220-two"},
      {"junk instead of a code",
       {Say("hello there\r\n"), HangUp()},
       "ERROR: Server is not ready, Answer - hello there"},
      {"temporary failure", {Say("421 busy\r\n")}, "ERROR: Server is not ready, Answer - 421 busy"},
      {"refused EHLO and HELO",
       Dialogue({"220 hi\r\n", "500 unknown command\r\n", "501 who are you\r\n"}),
       "ERROR: Server is not ready, Answer - 501 who are you"},
      {"refused DATA",
       Dialogue(
           {"220 hi\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "503 bad sequence\r\n"}),
       "ERROR: Server refused the message, Answer - 503 bad sequence"},
      {"refused end of text",
       Dialogue({"220 hi\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
                 "552 too big\r\n"}),
       "ERROR: Server refused the message, Answer - 552 too big"},
      // Only a completion reply says that the server took the message.
      {"intermediate reply to the end of text",
       Dialogue({"220 hi\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
                 "354 go on\r\n"}),
       "ERROR: Server refused the message, Answer - 354 go on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(kPeerAddress, 0, c.script);
    SetSmtpPort(peer.Port());
    EXPECT_FALSE(Send(kPeerAddress, "a@example.org\r\n", "From: x@y\r\n\r\nbody\r\n"));
    peer.Finish();
    // The log is not emptied between cases, so a line shared by several of them may stem from an
    // earlier one.
    EXPECT_TRUE(Logged(c.logLine)) << Log();
    EXPECT_EQ(std::string::npos, Log().find("sent"));
  }
}

// The outcome of a failed delivery says whether retrying can help: a 5xx to
// the message is for good, a 4xx or a lost connection for now, and a login the
// server asks for is the setup's.
TEST_F(SendMailTest, OutcomesSayWhatRetryingCanMend) {
  struct Case {
    std::string name;
    std::vector<PeerStep> script;
    Outcome want;
    std::string stage;
    std::string reply;
  };
  const std::vector<std::string> upToMail = {"220 hi\r\n", "250 hello\r\n"};
  // Puts the greeting and the EHLO reply in front, so a case lists its replies from MAIL FROM on.
  auto with = [&upToMail](std::vector<std::string> more) {
    std::vector<std::string> replies = upToMail;
    replies.insert(replies.end(), more.begin(), more.end());
    return Dialogue(replies);
  };
  // The first digit alone does not decide. A 421 greeting, a 530 and a 550 with the enhanced code
  // 5.7.30 all come out as Setup, while a 550 with 5.7.1 is Permanent.
  const std::vector<Case> cases = {
      {"busy greeting", {Say("421 busy\r\n")}, Outcome::Setup, "greeting", "421 busy"},
      {"MAIL 550", with({"550 5.7.1 refused\r\n"}), Outcome::Permanent, "MAIL FROM",
       "550 5.7.1 refused"},
      {"MAIL 451", with({"451 4.3.0 later\r\n"}), Outcome::Temporary, "MAIL FROM",
       "451 4.3.0 later"},
      {"MAIL 530", with({"530 5.7.0 Authentication required\r\n"}), Outcome::Setup, "MAIL FROM",
       "530 5.7.0 Authentication required"},
      {"MAIL 550 5.7.30", with({"550 5.7.30 Basic authentication is not supported\r\n"}),
       Outcome::Setup, "MAIL FROM", "550 5.7.30 Basic authentication is not supported"},
      {"RCPT 550", with({"250 ok\r\n", "550 5.1.1 unknown\r\n"}), Outcome::Permanent, "RCPT TO",
       "550 5.1.1 unknown"},
      {"RCPT 450", with({"250 ok\r\n", "450 4.2.0 greylisted\r\n"}), Outcome::Temporary, "RCPT TO",
       "450 4.2.0 greylisted"},
      {"end of text 554", with({"250 ok\r\n", "250 ok\r\n", "354 go\r\n", "554 5.7.1 spam\r\n"}),
       Outcome::Permanent, "end of text", "554 5.7.1 spam"},
      {"end of text 452", with({"250 ok\r\n", "250 ok\r\n", "354 go\r\n", "452 4.3.1 full\r\n"}),
       Outcome::Temporary, "end of text", "452 4.3.1 full"},
      {"no answer to the end of text",
       [&with] {
         // Waits for the final dot before closing, so the text was complete but unanswered; the
         // expected reply is empty.
         auto s = with({"250 ok\r\n", "250 ok\r\n", "354 go\r\n"});
         s.push_back(ReadUntil("\r\n.\r\n"));
         s.push_back(HangUp());
         return s;
       }(),
       Outcome::Temporary, "end of text", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(kPeerAddress, 0, c.script);
    SetSmtpPort(peer.Port());
    dir_.WriteFile("KESTRO.ADR", "a@example.org\r\n");
    dir_.WriteFile("KESTRO.MSG", "From: x@y\r\n\r\nbody\r\n");
    const DeliveryResult result = DeliverMail(PeerSettings(), "sender@fido.example", "KESTRO.ADR",
                                              "KESTRO.MSG", MessageTransfer{});
    peer.Finish();
    // Compared as integers so that a mismatch prints readable numbers.
    EXPECT_EQ(static_cast<int>(c.want), static_cast<int>(result.Message));
    EXPECT_EQ(c.stage, result.Stage);
    // A refused recipient has its reply in the Refused list, not in the result's own field. at()
    // throws on an empty list, where indexing would read past it.
    EXPECT_EQ(c.reply, c.stage == "RCPT TO" ? result.Refused.at(0).Reply : result.Reply);
  }
}

// SIZE: the message's size goes with MAIL FROM, and a message larger than the
// server's limit is never offered.
TEST_F(SendMailTest, SizeIsNamedAndALargerMessageIsNeverOffered) {
  // The file has 11 + 2 + 300 + 2 = 315 bytes. The gateway names 338, which is 23 more than the
  // file, so any change to this text or the recipient changes both expected numbers.
  const std::string message = "From: x@y\r\n\r\n" + std::string(300, 'x') + "\r\n";
  {
    // The limit is announced in the EHLO reply, so the decision falls before MAIL FROM; the script
    // has a step for QUIT and none for a message.
    ScriptedPeer peer(kPeerAddress, 0,
                      {Say("220 hi\r\n"), ReadLine(), Say("250-hello\r\n250 SIZE 200\r\n"),
                       ReadLine(), Say("221 bye\r\n")});
    SetSmtpPort(peer.Port());
    dir_.WriteFile("KESTRO.ADR", "a@example.org\r\n");
    dir_.WriteFile("KESTRO.MSG", message);
    const DeliveryResult result = DeliverMail(PeerSettings(), "sender@fido.example", "KESTRO.ADR",
                                              "KESTRO.MSG", MessageTransfer{});
    EXPECT_EQ("EHLO " + platform::MachineName() + "\r\nQUIT\r\n", peer.Finish());
    EXPECT_EQ(static_cast<int>(Outcome::Permanent), static_cast<int>(result.Message));
    // The stage names the check, as no command was refused.
    EXPECT_EQ("SIZE", result.Stage);
    EXPECT_TRUE(
        Logged("ERROR: The message of 338 bytes is larger than the limit of 200 bytes of "
               "the SMTP server 127.0.0.20, message not sent"))
        << Log();
  }
  // The same message under a limit with room to spare: now it is offered, with the same size as in
  // the log line above.
  ScriptedPeer peer(kPeerAddress, 0,
                    Dialogue({"220 hi\r\n", "250-hello\r\n250 SIZE 100000\r\n", "250 ok\r\n",
                              "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n"}));
  SetSmtpPort(peer.Port());
  EXPECT_TRUE(Send(kPeerAddress, "a@example.org\r\n", message));
  EXPECT_NE(std::string::npos, peer.Finish().find("MAIL FROM:<sender@fido.example> SIZE=338\r\n"));
}

TEST_F(SendMailTest, QuitRefusalKeepsTheSuccess) {
  ScriptedPeer peer(kPeerAddress, 0,
                    Dialogue({"220 hi\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n",
                              "354 go\r\n", "250 queued\r\n", "500 what\r\n"}));
  SetSmtpPort(peer.Port());
  // The 250 to the text has already settled the delivery. A failure reported here would leave a
  // message to be sent again that the server has taken.
  EXPECT_TRUE(Send(kPeerAddress, "a@example.org\r\n", "From: x@y\r\n\r\nbody\r\n"));
  EXPECT_TRUE(Logged("Message from <sender@fido.example> sent")) << Log();
  EXPECT_TRUE(Logged("ERROR: Could not logoff from the server, Answer - 500 what")) << Log();
}

TEST_F(SendMailTest, BareCodesAreWholeReplies) {
  // Replies with nothing after their code, one of them ending a multi-line reply.
  SetSocketTimeout(5000);
  // A reader that waited for a blank after the code would stall until the time-out. The second
  // reply also checks that a bare code ends a group opened by "250-".
  ScriptedPeer peer(kPeerAddress, 0,
                    Dialogue({"220\r\n", "250-hello\r\n250\r\n", "250\r\n", "250\r\n", "354\r\n",
                              "250\r\n", "221\r\n"}));
  SetSmtpPort(peer.Port());
  EXPECT_TRUE(Send(kPeerAddress, "a@example.org\r\n", "From: x@y\r\n\r\nbody\r\n"));
  EXPECT_NE(std::string::npos, peer.Finish().find("\r\n.\r\nQUIT\r\n"));
  EXPECT_TRUE(Logged("Message from <sender@fido.example> sent")) << Log();
  EXPECT_EQ(std::string::npos, Log().find("ERROR")) << Log();
}

TEST_F(SendMailTest, ALogInTheServerEchoesIsBlankedInTheLogAndOnTheConsole) {
  // AUTH PLAIN of john and the password, and the password alone for AUTH LOGIN.
  const std::string plain = "AGpvaG4Ac210cC1QVy03Nw==";
  const std::string login = "c210cC1QVy03Nw==";
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::string error;
  };
  // The password comes back in a different form in each case: within the PLAIN response, and both
  // encoded and bare for LOGIN. Each occurrence is expected to turn into the same eight asterisks,
  // so its length is not given away.
  const std::vector<Case> cases = {
      {"AUTH PLAIN",
       {"220 hi\r\n", "250-hello\r\n250 AUTH PLAIN LOGIN\r\n",
        "535 5.7.8 Bad credentials: AUTH PLAIN " + plain + "\r\n"},
       "Answer - 535 5.7.8 Bad credentials: AUTH PLAIN ********"},
      {"AUTH LOGIN",
       {"220 hi\r\n", "250-hello\r\n250 AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n",
        "334 UGFzc3dvcmQ6\r\n", "535 rejected " + login + " (smtp-PW-77)\r\n"},
       "Answer - 535 rejected ******** (********)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.WriteFile("KESTRO.LOG", "");
    console_.Text.clear();
    std::vector<PeerStep> script;
    // Like Dialogue, but with a single-line read before every reply after the greeting, as a login
    // never reaches the message text.
    for (const std::string& reply : c.replies) {
      if (!script.empty()) script.push_back(ReadLine());
      script.push_back(Say(reply));
    }
    ScriptedPeer peer("127.0.32.5", 0, script);
    SmtpSettings settings;
    settings.Host = "127.0.32.5";
    settings.Port = peer.Port();
    settings.User = "john";
    settings.Password = "smtp-PW-77";
    dir_.WriteFile("KESTRO.ADR", "a@example.org\r\n");
    dir_.WriteFile("KESTRO.MSG", "From: x@y\r\n\r\nbody\r\n");
    EXPECT_FALSE(SendMail(settings, "sender@fido.example", "KESTRO.ADR", "KESTRO.MSG"));
    peer.Finish();
    EXPECT_TRUE(Logged("ERROR: Login to the SMTP server as john failed, " + c.error)) << Log();
    // All three forms are searched for in both cases, in the log and on the console.
    for (const std::string& secret : {std::string("smtp-PW-77"), plain, login}) {
      EXPECT_EQ(std::string::npos, Log().find(secret)) << Log();
      EXPECT_EQ(std::string::npos, console_.Text.find(secret)) << console_.Text;
    }
  }
}

// `steps` of Dialogue with a pause before its reply number `reply` (0: the greeting).
std::vector<PeerStep> PauseBefore(std::vector<PeerStep> steps, size_t reply, int milliseconds) {
  // Reads and replies alternate, so reply n stands at index 2n, right after the read it waits for.
  // For reply 5 the pause goes in at index 10, between the final dot and its answer.
  steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(2 * reply), Pause(milliseconds));
  return steps;
}

TEST_F(SendMailTest, TheEndOfTheTextMayTakeLongerThanOtherReplies) {
  // A content filter may hold back the reply to the end of the text for many
  // socket time-outs; every other reply keeps the socket time-out as its bound.
  struct Case {
    std::string name;
    int socketTimeout;
    size_t lateReply;
    int pause;
    bool delivered;
    std::string logLine;
  };
  // The first two cases differ only in which reply is late: 2000 ms at a time-out of 500 passes
  // for the text and fails for MAIL FROM. The third shows that the wait for the text has an end
  // too, reached within 3500 ms at a time-out of 200.
  const std::vector<Case> cases = {
      {"end of text answered after four time-outs", 500, 5, 2000, true,
       "Message from <sender@fido.example> sent"},
      {"MAIL answered after four time-outs", 500, 2, 2000, false,
       "ERROR: Server refused the message, Answer - "},
      {"end of text answered after its own bound", 200, 5, 3500, false,
       "ERROR: Server refused the message, Answer - "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.WriteFile("KESTRO.LOG", "");
    // Set before the delivery starts, since each case has its own time-out.
    SetSocketTimeout(c.socketTimeout);
    ScriptedPeer peer(
        kPeerAddress, 0,
        PauseBefore(Dialogue({"220 hi\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n",
                              "354 go\r\n", "250 queued\r\n", "221 bye\r\n"}),
                    c.lateReply, c.pause));
    SetSmtpPort(peer.Port());
    EXPECT_EQ(c.delivered, Send(kPeerAddress, "a@example.org\r\n", "From: x@y\r\n\r\nbody\r\n"));
    peer.Finish();
    EXPECT_TRUE(Logged(c.logLine)) << Log();
  }
}

TEST_F(SendMailTest, RepliesAreBoundedInBytes) {
  // A line may have 512 octets with its CR LF, a whole reply 4096.
  SetSocketTimeout(2000);
  // The code with its blank and the CR LF take 6 octets, so the line comes to exactly
  // kSmtpMaxReplyLine.
  const std::string longestLine = "220 " + std::string(kSmtpMaxReplyLine - 6, 'x') + "\r\n";
  std::string longestReply;
  // Each line has 4 + 94 + 2 = 100 octets. With a limit of 4096 the loop stops at 4000, and the
  // closing line adds 4 + 90 + 2 = 96 to reach the limit exactly.
  while (longestReply.size() < kSmtpMaxReply - 100) {
    longestReply += "220-" + std::string(94, 'y') + "\r\n";
  }
  longestReply += "220 " + std::string(kSmtpMaxReply - longestReply.size() - 6, 'z') + "\r\n";
  // Guards the arithmetic above: if a limit changes, the test stops here instead of checking the
  // wrong border.
  ASSERT_EQ(kSmtpMaxReplyLine, longestLine.size());
  ASSERT_EQ(kSmtpMaxReply, longestReply.size());
  const std::string lineTooLong =
      "ERROR: The server sent a reply line longer than 512 characters, connection dropped";
  const std::string replyTooLong =
      "ERROR: The server sent a reply longer than 4096 characters, connection dropped";
  auto greeting = [](const std::string& reply) {
    // The 421 to EHLO tells the cases apart: it is logged only if the greeting before it was
    // accepted whole.
    return std::vector<PeerStep>{Say(reply), ReadLine(), Say("421 bye\r\n")};
  };
  struct Case {
    std::string name;
    std::vector<PeerStep> script;
    std::vector<std::string> logLines;
  };
  // An overlong line is logged up to 255 characters, here the code with its blank and 251 x. The
  // case of bare line feeds has no long line at all and goes over the limit of the whole reply.
  const std::vector<Case> cases = {
      {"longest line", greeting(longestLine), {"ERROR: Server is not ready, Answer - 421 bye"}},
      {"longest reply", greeting(longestReply), {"ERROR: Server is not ready, Answer - 421 bye"}},
      {"line one octet too long",
       greeting(longestLine.substr(0, 4) + "x" + longestLine.substr(4)),
       {lineTooLong, "ERROR: Server is not ready, Answer - 220 " + std::string(251, 'x')}},
      // Longer by more than its last line end: a CR LF split between two reads
      // is taken as a line end at its CR.
      {"reply too long",
       greeting(longestReply.substr(0, 4) + "yyy" + longestReply.substr(4)),
       {replyTooLong, "ERROR: Server is not ready, Answer - 220 " + std::string(90, 'z')}},
      {"endless line ends",
       greeting("220-hi\r\n" + std::string(kSmtpMaxReply, '\n') + "220 hi\r\n"),
       {replyTooLong, "ERROR: Server is not ready, Answer - 220-hi"}},
      // The rest of an overlong reply may still be coming: the dialogue ends
      // there, before the second recipient.
      {"overlong reply to a recipient",
       Dialogue({"220 hi\r\n", "250 hello\r\n", "250 ok\r\n",
                 "550 " + std::string(kSmtpMaxReplyLine, 'x') + "\r\n", "250 ok\r\n"}),
       {lineTooLong,
        "ERROR: Server refused address a@example.org, Answer - 550 " + std::string(251, 'x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.WriteFile("KESTRO.LOG", "");
    ScriptedPeer peer(kPeerAddress, 0, c.script);
    SetSmtpPort(peer.Port());
    EXPECT_FALSE(
        Send(kPeerAddress, "a@example.org\r\nb@example.org\r\n", "From: x@y\r\n\r\nbody\r\n"));
    const std::string received = peer.Finish();
    for (const std::string& line : c.logLines) EXPECT_TRUE(Logged(line)) << Log();
    // Cases with a single log line are those within the limits, where no drop may be reported.
    if (c.logLines.size() == 1) {
      EXPECT_EQ(std::string::npos, Log().find("connection dropped")) << Log();
    }
    // Two recipients are given for this check: in no case may the dialogue get as far as the
    // second.
    EXPECT_EQ(std::string::npos, received.find("b@example.org")) << received;
  }
}

TEST_F(SendMailTest, SilentServerTimesOut) {
  SetSocketTimeout(300);
  // Silent for twice the time-out while the connection stays open, so the client has to give up by
  // itself.
  ScriptedPeer peer(kPeerAddress, 0, {Pause(600)});
  SetSmtpPort(peer.Port());
  EXPECT_FALSE(Send(kPeerAddress, "a@example.org\r\n", "From: x@y\r\n"));
  EXPECT_TRUE(Logged("ERROR: Server is not ready, Answer - ")) << Log();
}

TEST_F(SendMailTest, TricklingServerTimesOut) {
  SetSocketTimeout(300);
  std::vector<PeerStep> script;
  for (int i = 0; i < 40; ++i) {
    script.push_back(Say("220-still greeting\r\n"));
    script.push_back(Pause(50));
  }
  ScriptedPeer peer(kPeerAddress, 0, script);
  SetSmtpPort(peer.Port());
  EXPECT_FALSE(Send(kPeerAddress, "a@example.org\r\n", "From: x@y\r\n"));
  EXPECT_TRUE(Logged("ERROR: Server is not ready, Answer - 220-still greeting")) << Log();
  EXPECT_EQ("", peer.Finish()) << "nothing is sent before the greeting";
}

TEST_F(SendMailTest, HugeLineGoesOutWhole) {
  // A line of a megabyte without a line end: sent in blocks as it is read, and
  // the server gets all of it.
  std::string line;
  // The changing letters make swapped blocks visible, which a line of one repeated letter would
  // hide.
  for (int i = 0; i < (1 << 20); ++i) line += static_cast<char>('a' + i % 26);
  ScriptedPeer peer(kPeerAddress, 0,
                    Dialogue({"220 hi\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n",
                              "354 go\r\n", "250 queued\r\n", "221 bye\r\n"}));
  SetSmtpPort(peer.Port());
  ASSERT_TRUE(Send(kPeerAddress, "a@example.org\r\n", "Subject: big\r\n\r\n" + line));
  std::string received = peer.Finish();
  // The missing line end is added, then the closing empty line, then the dot. QUIT right behind it
  // shows that nothing of the text was left over.
  EXPECT_NE(std::string::npos,
            received.find("DATA\r\nSubject: big\r\n\r\n" + line + "\r\n\r\n.\r\nQUIT\r\n"));
}

// The dump of smtp-sink once it holds `text` (it is written as the session ends).
std::string DumpHolding(const PostfixSink& sink, const std::string& text) {
  // Looks up to 100 times at intervals of 20 ms, about two seconds. If the text never appears the
  // last dump is returned as it is, so the caller's own check fails and prints it.
  std::string dump;
  for (int i = 0; i < 100; ++i) {
    dump = sink.Dump();
    if (dump.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return dump;
}

TEST_F(SendMailTest, PostfixSinkSeesTheDialogueAsSent) {
  PostfixSink sink(28);
  // Skipped rather than failed where the tool cannot be had.
  if (!sink.Available()) GTEST_SKIP() << "smtp-sink could not be unpacked";
  // The line "lone" ends in a bare LF, which puts ".y" at the start of a line that needs its dot
  // doubled.
  ASSERT_TRUE(Send(sink.Address(), "a@example.org\r\nb@example.org\r\n",
                   "From: x@y\r\nSubject: s\r\n\r\n.\r\n..x\nlone\n.y\r\nend\r\n"))
      << Log();
  // Every dot line arrived: none of them ended the text early.
  std::string dump = DumpHolding(sink, "end\n");
  EXPECT_NE(std::string::npos, dump.find("X-Helo-Args: " + platform::MachineName() + "\n")) << dump;
  EXPECT_NE(std::string::npos,
            dump.find("X-Mail-Args: <sender@fido.example>\nX-Rcpt-Args: <a@example.org>\n"
                      "X-Rcpt-Args: <b@example.org>\n"))
      << dump;
  // The dump has plain LF line ends and the dots as the sender wrote them, with the added ones
  // removed.
  EXPECT_NE(std::string::npos,
            dump.find("From: x@y\nTo: a@example.org, b@example.org\nSubject: s\n\n.\n..x\n"
                      "lone\n.y\nend\n\n"))
      << dump;
}

TEST_F(SendMailTest, PostfixSinkHangingUp) {
  {
    // A 421 and a close after the end of the text: not delivered.
    PostfixSink sink(29, {"-Q", "."});
    if (!sink.Available()) GTEST_SKIP() << "smtp-sink could not be unpacked";
    EXPECT_FALSE(Send(sink.Address(), "a@example.org\r\n", "From: x@y\r\n\r\nbody\r\n"));
    // Searched without Logged, because the words after the 421 are smtp-sink's own.
    EXPECT_NE(std::string::npos, Log().find("ERROR: Server refused the message, Answer - 421"))
        << Log();
    EXPECT_EQ(std::string::npos, Log().find("sent"));
  }
  {
    // A close without a reply after RCPT: that address counts as refused, and
    // then there is nobody to send to.
    PostfixSink sink(29, {"-q", "RCPT"});
    // No check for the tool is needed in this block: GTEST_SKIP above would have left the whole
    // test.
    EXPECT_FALSE(Send(sink.Address(), "a@example.org\r\n", "From: x@y\r\n\r\nbody\r\n"));
    // The empty answer shows that the connection closed without a reply to RCPT TO.
    EXPECT_TRUE(Logged("ERROR: Server refused address a@example.org, Answer - ")) << Log();
    EXPECT_TRUE(Logged("ERROR: No recepients recognised by the server")) << Log();
  }
}

}  // namespace
