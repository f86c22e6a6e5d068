// Incoming mail read by its MIME structure ([General] MIME=Yes), end to end:
// the built kestro in a node directory, messages made by Python's email
// package in a mailbox, and the netmail text held against what that package
// itself extracts, encoded for the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/DovecotServer.h"
#include "support/InboundNetmail.h"
#include "support/NodeDir.h"
#include "support/RunKestro.h"

namespace fs = std::filesystem;

namespace {

// Addresses 127.0.0.N of this file: Dovecot 132.

const char* const kSampleMailDir = "/usr/lib/python3.11/test/test_email/data";
// Built from the Name and eMail that Ini writes for the user, with the empty line that closes the
// summary. A change to either value there must be made here too, or BodyText finds no summary.
const char* const kSummaryEnd = "@TO: John Smith<john@example.org>\r\n\r\n";

// `general` lands inside [General] and `user` at the end of [User 1], so each must be empty or
// whole key lines ending in CRLF. A section header in `general` would pull the Users key out of
// its section.
std::string Ini(const std::string& general, const std::string& user) {
  return "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.1\r\n" + general +
         "Users=1\r\n[User 1]\r\nName=John Smith\r\nAddress=100\r\neMail=john@example.org\r\n"
         "Home=box\r\n" +
         user + "[XLT]\r\nCount=0\r\n";
}

// Built on the source directory fixed at compile time, so the script is found although the shell
// command is run for a temporary node directory.
std::string GeneratorPath() {
  return std::string(KESTRO_SOURCE_DIR) + "/tests/inbound/data/make_mime_mail.py";
}

// Splits at LF and drops empty lines, so the newline at the end of a list gives no empty message
// name. A CR would stay in the line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The message's own text in a netmail: after the summary, up to the next
// part, the list of attachments or the tear line.
std::string BodyText(const std::string& text) {
  size_t start = text.find(kSummaryEnd);
  // A visible marker instead of an empty string: a message with an empty body would otherwise
  // compare equal to a netmail without a summary.
  if (start == std::string::npos) return "<no summary>";
  start += std::string(kSummaryEnd).size();
  size_t end = text.find("\r\n\r\n=== ", start);
  // Adding 2 keeps the CRLF that ends the last body line and drops the empty line before the
  // heading: "Hi\r\n\r\n=== " is found at offset 2 and gives the 4 characters "Hi\r\n".
  if (end != std::string::npos) return text.substr(start, end + 2 - start);
  // Searched from the end, so a line of dashes inside the message does not cut the body short.
  // With no tear line, substr clamps the huge length and the whole rest is returned.
  end = text.rfind("---\r\n");
  return text.substr(start, end - start);
}

// One run of the program over the generated messages. Position ties it together: names[i] is
// box/<name>.eml, line i of the mailbox index, and the netmail numbered i + 2.
struct MimeRun {
  NodeDir dir;
  std::vector<std::string> names;
  RunResult result;
};

// Makes the messages for `codec`, lists them in the mailbox and runs kestro.
void MakeAndRun(MimeRun& run, const std::string& codec, const std::string& charsetKey) {
  // The ASSERT macros need a function returning void, which is why the results go into `run`. A
  // failed one leaves this helper and not the test, so callers must check HasFatalFailure before
  // they use `run`.
  run.dir.MakeDir("netmail");
  run.dir.MakeDir("files");
  run.dir.WriteFile("KESTRO.INI",
                    Ini("MIME=Yes\r\n", "Charset=" + charsetKey + "\r\nFiles=files\r\n"));
  RunResult made = RunShell(run.dir.Path(), "/usr/bin/python3 " + GeneratorPath() + " " + codec);
  ASSERT_EQ(0, made.ExitCode) << made.Output;
  run.names = Lines(run.dir.ReadFile("box/list.txt"));
  // Guards against a generator that lists next to nothing: the loops over the names would then
  // pass without comparing anything.
  ASSERT_GT(run.names.size(), 10u);
  std::vector<std::string> paths;
  for (const auto& name : run.names) paths.push_back("box/" + name + ".eml");
  // The index keeps the order of `names`; NetmailOf relies on it to find the netmail of a message.
  run.dir.WriteFile("box/mailbox.idx", MailboxIndex(paths));
  run.result = RunKestro(run.dir.Path());
  ASSERT_EQ(0, run.result.ExitCode) << run.result.Output;
  // Warnings are let through here, because some generated messages are broken on purpose and must
  // be reported.
  EXPECT_EQ(std::string::npos, run.result.Output.find("ERROR")) << run.result.Output;
  // With one netmail for each message the numbers line up. A lost or doubled one would shift the
  // rest and compare texts of different messages.
  ASSERT_EQ(run.names.size(), NetmailNames(run.dir.Path() + "/netmail").size());
}

// Numbering in a fresh netmail directory starts at 2.msg, so index 0 is 2.msg and index 5 is
// 7.msg.
StoredNetmail NetmailOf(const MimeRun& run, size_t index) {
  return ReadNetmail(run.dir.Path() + "/netmail/" + std::to_string(index + 2) + ".msg");
}

// The codec name goes to Python and the Charset key to kestro; both must mean the same character
// set, since the expected files are compared byte for byte.
TEST(MimeInbound, TextEqualsWhatPythonExtractsInCp866) {
  MimeRun run;
  MakeAndRun(run, "cp866", "CP866");
  if (HasFatalFailure()) return;
  for (size_t i = 0; i < run.names.size(); ++i) {
    const std::string& name = run.names[i];
    SCOPED_TRACE(name);
    StoredNetmail netmail = NetmailOf(run, i);
    ASSERT_TRUE(netmail.Ok);
    // The literal is split after \x01 because C is a hex digit: written in one piece, the escape
    // would swallow it and the kludge would lose its first letter.
    EXPECT_NE(std::string::npos, netmail.Text.find("\x01"
                                                   "CHRS: CP866 2\r\n"));
    EXPECT_EQ(run.dir.ReadFile("expect/" + name + ".txt"), BodyText(netmail.Text));
    EXPECT_EQ(run.dir.ReadFile("expect/" + name + ".subj"), netmail.Header.subject);
    // A converted message is removed from the mailbox, and that includes the broken ones.
    EXPECT_FALSE(run.dir.Exists("box/" + name + ".eml"));
  }
  // Broken structure is told, and its message still arrives.
  EXPECT_NE(std::string::npos,
            run.result.Output.find("WARNING: Broken MIME structure in message "
                                   "box/broken-noclose.eml; the text that could be read is kept"));
  EXPECT_NE(std::string::npos, run.result.Output.find("WARNING: Broken MIME structure in message "
                                                      "box/broken-base64.eml"));
  // The sender's encoded name, decoded and converted.
  const StoredNetmail first = NetmailOf(run, 0);
  // The expected name is in CP866, one byte for each letter, while the address in angle brackets
  // stays plain ASCII.
  EXPECT_NE(
      std::string::npos,
      first.Text.find("@FROM: \x88\xA2\xA0\xAD \x8F\xA5\xE2\xE0\xAE\xA2 <ivan@example.ru>\r\n"));
  // The soft line break byte of FidoNet is the letter Н in CP866, and stays.
  EXPECT_NE(std::string::npos, first.Text.find("\x8D\x85\x92"));
  // Long lines are not cut: the 420-character line is in the text compared above.
}

TEST(MimeInbound, AttachmentsAreSavedAndListed) {
  MimeRun run;
  MakeAndRun(run, "cp866", "CP866");
  if (HasFatalFailure()) return;
  // std::find returns end() for a missing name, which makes the index equal to size(); the
  // assertion below turns that into a failure before the index is used.
  const size_t mixed = std::find(run.names.begin(), run.names.end(), "mixed") - run.names.begin();
  ASSERT_LT(mixed, run.names.size());
  const std::string text = NetmailOf(run, mixed).Text;
  // Forty rounds of the 256 byte values make the 10240 bytes named in the list below. NUL, CR and
  // LF are among them, so a text conversion on the way to the disk would show.
  std::string pdf;
  for (int i = 0; i < 40; ++i)
    for (int b = 0; b < 256; ++b) pdf += static_cast<char>(b);
  EXPECT_EQ(pdf, run.dir.ReadFile("files/report.pdf"));
  // File contents and file name are both expected in UTF-8, although the reader's set is CP866: 12
  // two-byte letters, a space and a newline are the 26 bytes listed below. The cut at 100 bytes is
  // well above that, so surplus data would still fail.
  EXPECT_EQ(
      "\xD0\xA1\xD1\x82\xD1\x80\xD0\xBE\xD0\xBA\xD0\xB0 "
      "\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD1\x85\n",
      run.dir.ReadFile("files/\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5.txt")
          .substr(0, 100));
  EXPECT_NE(std::string::npos, text.find("\r\n=== Attachments ===\r\nreport.pdf, 10240 bytes, "
                                         "saved as files/report.pdf\r\n"));
  // The name in the list is in the reader's set.
  EXPECT_NE(std::string::npos,
            text.find("\xA4\xA0\xAD\xAD\xEB\xA5.txt, 26 bytes, saved as files/"));
  // The base64 of the attachment is nowhere in the netmail.
  EXPECT_EQ(std::string::npos, text.find("AAECAwQFBgcICQoLDA0ODxAREhMU"));

  // The RFC 2231 name, whole.
  const size_t named = std::find(run.names.begin(), run.names.end(), "rfc2231") - run.names.begin();
  // The name on disk is UTF-8 with its spaces kept: 51 two-byte letters, 7 spaces and ".bin" make
  // 113 bytes. A lost or misordered piece of the parameter would give another file name and an
  // unequal read.
  const std::string longName =
      "\xD0\x9E\xD1\x87\xD0\xB5\xD0\xBD\xD1\x8C \xD0\xB4\xD0\xBB\xD0\xB8\xD0\xBD\xD0\xBD\xD0\xBE"
      "\xD0\xB5 \xD0\xB8\xD0\xBC\xD1\x8F \xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB\xD0\xB0 \xD0\xB4\xD0\xBB"
      "\xD1\x8F \xD0\xBF\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB5\xD1\x80\xD0\xBA\xD0\xB8 \xD0\xBF\xD1\x80"
      "\xD0\xBE\xD0\xB4\xD0\xBE\xD0\xBB\xD0\xB6\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB9 \xD0\xBF\xD0\xB0"
      "\xD1\x80\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x82\xD1\x80\xD0\xB0.bin";
  EXPECT_EQ("%PDF-1.4 test\n", run.dir.ReadFile("files/" + longName));
  // Just the fixed part of the list line is checked; the name itself has been proved by reading
  // the file.
  EXPECT_NE(std::string::npos, NetmailOf(run, named).Text.find(" bytes, saved as files/"));

  // The forwarded message: its heading, then its text.
  const size_t fwd = std::find(run.names.begin(), run.names.end(), "rfc822") - run.names.begin();
  const std::string fwdText = NetmailOf(run, fwd).Text;
  // The heading is checked as one string, so the order From, Date, Subject, empty line, text is
  // part of the test, as is the conversion of the inner headers to CP866.
  EXPECT_NE(std::string::npos, fwdText.find("\r\n=== Forwarded message ===\r\nFrom: \x8C\xA0\xE0"
                                            "\xA8\xEF <maria@example.ru>\r\nDate: Tue, 15 Dec 2026 "
                                            "11:00:00 +0300\r\nSubject: \x8F\xA5\xE0\xA5\xE1\xAB"
                                            "\xA0\xAD\xAD\xAE\xA5\r\n\r\n\x92\xA5\xAA\xE1\xE2 "))
      << fwdText;
}

// Two attachments compete for a name that is already taken. The first, sent as ../../a.bin, loses
// its directories and becomes a-1.bin; the second finds a.bin and a-1.bin in use and becomes
// a-2.bin.
TEST(MimeInbound, AnExistingFileIsNeverOverwritten) {
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.MakeDir("files");
  dir.WriteFile("files/a.bin", "keep me");
  dir.WriteFile("KESTRO.INI", Ini("MIME=Yes\r\n", "Files=files\r\n"));
  // The base64 text decodes to "first", 5 bytes. "second" counts 6, because the CRLF before a
  // boundary line belongs to the boundary and not to the part.
  const std::string message =
      "From: a@example.com\r\nSubject: two\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=XX\r\n\r\n"
      "--XX\r\nContent-Type: text/plain\r\n\r\nSee the files.\r\n"
      "--XX\r\nContent-Type: application/octet-stream; name=\"../../a.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nZmlyc3Q=\r\n"
      "--XX\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=\"a.bin\"\r\n\r\nsecond\r\n"
      "--XX--\r\n";
  dir.WriteFile("box/1.eml", message);
  dir.WriteFile("box/mailbox.idx", MailboxIndex({"box/1.eml"}));
  RunResult run = RunKestro(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  // The old file must keep its contents, and both new ones must exist beside it: neither
  // attachment may replace the other either.
  EXPECT_EQ("keep me", dir.ReadFile("files/a.bin"));
  EXPECT_EQ("first", dir.ReadFile("files/a-1.bin"));
  EXPECT_EQ("second", dir.ReadFile("files/a-2.bin"));
  const std::string text = ReadNetmail(dir.Path() + "/netmail/2.msg").Text;
  // The list shows a.bin twice, the sender's name without its path, and tells the two apart by the
  // name each was saved under.
  EXPECT_NE(std::string::npos, text.find("See the files.\r\n\r\n=== Attachments ===\r\n"
                                         "a.bin, 5 bytes, saved as files/a-1.bin\r\n"
                                         "a.bin, 6 bytes, saved as files/a-2.bin\r\n"))
      << text;
  // Without a Charset there is no CHRS kludge.
  EXPECT_EQ(std::string::npos, text.find("CHRS"));
}

// With no Files key for the user there is nowhere to save, so the list gives name and size and has
// no "saved as".
TEST(MimeInbound, WithoutFilesAttachmentsAreListedOnly) {
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.WriteFile("KESTRO.INI", Ini("MIME=Yes\r\n", "Charset=UTF-8\r\n"));
  // The white space between two adjacent encoded words is not part of the text, so the fold in the
  // subject must vanish. The image has no name of its own, and its four base64 characters decode
  // to 3 bytes.
  const std::string message =
      "From: a@example.com\r\nSubject: =?utf-8?q?=D0=9F=D1=80=D0=B8?=\r\n "
      "=?utf-8?q?=D0=B2=D0=B5=D1=82?=\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=XX\r\n\r\n"
      "--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n\xD0\x9D\xD0\xB0\r\n"
      "--XX\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA\r\n"
      "--XX--\r\n";
  dir.WriteFile("box/1.eml", message);
  dir.WriteFile("box/mailbox.idx", MailboxIndex({"box/1.eml"}));
  RunResult run = RunKestro(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  StoredNetmail netmail = ReadNetmail(dir.Path() + "/netmail/2.msg");
  // The folded subject, its two words joined.
  EXPECT_EQ("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", netmail.Header.subject);
  EXPECT_NE(std::string::npos, netmail.Text.find("\x01"
                                                 "CHRS: UTF-8 4\r\n"));
  // The unnamed part is listed as part1.png, with an extension that fits its content type. The
  // CRLF right after the size proves that no path follows.
  EXPECT_NE(
      std::string::npos,
      netmail.Text.find("\xD0\x9D\xD0\xB0\r\n\r\n=== Attachments ===\r\npart1.png, 3 bytes\r\n"))
      << netmail.Text;
}

// Header fields as mail programs read them, each fault as met in public mail
// collections, in a small message of its own.
TEST(MimeInbound, SenderSubjectAndDateAsMailProgramsReadThem) {
  // One message and what its netmail must hold. An empty dateLine means the date is not checked,
  // as those messages carry no Date field.
  struct Case {
    std::string name;
    std::string headers;
    std::string replyAddr;  // also the netmail's sender name, when it fits
    std::string fromLine;
    std::string subject;
    std::string dateLine;
  };
  // Grows one folded To field to at least 135 * 1024 = 138240 bytes. Subject and Date come after
  // it, so a reader that stops early in a long header would lose both.
  std::string longTo = "To: a@example.org";
  while (longTo.size() < 135 * 1024)
    longTo += ",\r\n \"Reader " + std::to_string(longTo.size()) + "\" <r@example.org>";
  const std::string date = "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\n";
  const std::string dateLine = "@DATE: Tue, 15 Dec 2026 10:00:00 +0000";
  // Where the sender has no display name, the expected one is the address itself or the last
  // comment. With a Reply-To, the address comes from there and the name still from From. In the
  // last case the stray byte A9 becomes C2 A9, while the valid UTF-8 around it stays unchanged.
  const std::vector<Case> cases = {
      {"a broken address list", "From: test@lindsaar.net>, jack@lindsar.c\r\nSubject: s\r\n",
       "test@lindsaar.net", "@FROM: test@lindsaar.net <test@lindsaar.net>", "s", ""},
      {"comments inside the address",
       "From: pete(his account)@silly.test(his host)\r\nSubject: s\r\n", "pete@silly.test",
       "@FROM: his host <pete@silly.test>", "s", ""},
      {"two From fields, the first counts",
       "From: Real Sender <real@example.org>\r\nFrom: Should be Ignored <test@test.com>\r\n"
       "Subject: s\r\n",
       "real@example.org", "@FROM: Real Sender <real@example.org>", "s", ""},
      {"Reply-To still gives the address",
       "Reply-To: \"List\" <list@example.org> (the list)\r\nFrom: A <a@example.org>\r\n"
       "Subject: s\r\n",
       "list@example.org", "@FROM: A <list@example.org>", "s", ""},
      {"a long To before Subject and Date",
       "From: a@example.org\r\n" + longTo + "\r\nSubject: after the list\r\n" + date,
       "a@example.org", "@FROM: a@example.org <a@example.org>", "after the list", dateLine},
      {"one byte that is no UTF-8 in a subject",
       "From: a@example.org\r\nSubject: \xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB8\xD0\xBD"
       "\xD0\xBA\xD0\xB0 \xA9 2026\r\n" +
           date,
       "a@example.org", "@FROM: a@example.org <a@example.org>",
       "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB8\xD0\xBD\xD0\xBA\xD0\xB0 \xC2\xA9 2026", dateLine},
  };
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.WriteFile("KESTRO.INI", Ini("MIME=Yes\r\n", "Charset=UTF-8\r\n"));
  std::vector<std::string> paths;
  // Message i is box/<i + 1>.eml and its netmail <i + 2>.msg; all cases go through a single run.
  for (size_t i = 0; i < cases.size(); ++i) {
    paths.push_back("box/" + std::to_string(i + 1) + ".eml");
    // Each `headers` must end in CRLF, or MIME-Version would become part of its last field.
    dir.WriteFile(paths.back(), cases[i].headers + "MIME-Version: 1.0\r\n\r\nBody.\r\n");
  }
  dir.WriteFile("box/mailbox.idx", MailboxIndex(paths));
  RunResult run = RunKestro(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  // Unlike broken structure, these header faults are read without a warning.
  EXPECT_EQ(std::string::npos, run.Output.find("WARNING")) << run.Output;
  // Fatal, because the loop below finds each netmail by its number.
  ASSERT_EQ(cases.size(), NetmailNames(dir.Path() + "/netmail").size()) << run.Output;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    StoredNetmail netmail = ReadNetmail(dir.Path() + "/netmail/" + std::to_string(i + 2) + ".msg");
    ASSERT_TRUE(netmail.Ok);
    EXPECT_EQ(c.replyAddr, netmail.Header.fromUserName);
    EXPECT_EQ(c.subject, netmail.Header.subject);
    // No split literal is needed here: R is not a hex digit, so the escape ends by itself.
    EXPECT_NE(std::string::npos, netmail.Text.find("\x01REPLYADDR: " + c.replyAddr + "\r\n"))
        << netmail.Text;
    // The line breaks on both sides make this a match of the whole line, so leftovers of a broken
    // address would fail it.
    EXPECT_NE(std::string::npos, netmail.Text.find("\r\n" + c.fromLine + "\r\n")) << netmail.Text;
    if (!c.dateLine.empty()) {
      EXPECT_NE(std::string::npos, netmail.Text.find("\r\n" + c.dateLine + "\r\n")) << netmail.Text;
    }
    // An exact comparison: header text that leaked into the body would show here.
    EXPECT_EQ("Body.\r\n", BodyText(netmail.Text));
  }
}

// Attachments as old mailers send them, uuencoded, and a forwarded message
// that begins with its mailbox's separator line, as some mailers forward.
TEST(MimeInbound, UuencodedPartsAndForwardsFromMailboxes) {
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.MakeDir("files");
  dir.WriteFile("KESTRO.INI", Ini("MIME=Yes\r\n", "Charset=UTF-8\r\nFiles=files\r\n"));
  // Leaves the multipart open, so each message below adds its own parts and must close with
  // --XX--.
  const std::string head =
      "From: a@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=XX\r\n\r\n"
      "--XX\r\nContent-Type: text/plain\r\n\r\nSee below.\r\n";
  // The same 13 bytes under three spellings of the encoding, each part named after its own. The
  // data line starts with '-', code 45, and 45 - 32 = 13 is its length; the 20 characters after it
  // hold 15 bytes, of which the last two are padding. The backquote line has length 0 and ends the
  // data.
  std::string uuencoded;
  for (const std::string encoding : {"x-uuencode", "x-uue", "uuencode"})
    uuencoded += "--XX\r\nContent-Type: application/zip; name=\"" + encoding +
                 ".zip\"\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\nbegin 644 " +
                 encoding + ".zip\r\n-2&5L;&\\L('=O<FQD(0  \r\n`\r\nend\r\n";
  dir.WriteFile("box/1.eml", head + uuencoded + "--XX--\r\n");
  // The separator line starts with "From " and has no colon, so it is no header field. If it ended
  // the inner header, the fields after it would be taken for text.
  dir.WriteFile("box/2.eml",
                head +
                    "--XX\r\nContent-Type: message/rfc822\r\n\r\n"
                    "From maria@example.ru Tue Dec 15 11:00:00 2026\r\n"
                    "From: Maria <maria@example.ru>\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=YY\r\n\r\n"
                    "--YY\r\nContent-Type: text/plain\r\n\r\nForwarded text.\r\n"
                    "--YY\r\nContent-Type: application/octet-stream; name=inner.bin\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--YY--\r\n"
                    "--XX--\r\n");
  dir.WriteFile("box/mailbox.idx", MailboxIndex({"box/1.eml", "box/2.eml"}));
  RunResult run = RunKestro(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_EQ(std::string::npos, run.Output.find("WARNING")) << run.Output;
  // The decoded contents are alike, so the file name is what ties each file to its encoding.
  for (const std::string encoding : {"x-uuencode", "x-uue", "uuencode"})
    EXPECT_EQ("Hello, world!", dir.ReadFile("files/" + encoding + ".zip")) << encoding;
  const std::string text = ReadNetmail(dir.Path() + "/netmail/3.msg").Text;
  EXPECT_NE(std::string::npos,
            text.find("\r\n=== Forwarded message ===\r\nFrom: Maria <maria@example.ru>\r\n"
                      "Subject: inner\r\n\r\nForwarded text.\r\n"))
      << text;
  // The inner MIME-Version field would appear in the netmail if the forwarded header had been
  // copied as text.
  EXPECT_EQ(std::string::npos, text.find("MIME-Version")) << text;
  // The length is given because the data begins with a NUL, at which a plain C string would end.
  EXPECT_EQ(std::string("\0\1\2", 3), dir.ReadFile("files/inner.bin"));
}

// Text whose size comes from nesting (lists in HTML, quote marks in flowed
// text) gives a netmail in proportion to the message, however deep it goes.
TEST(MimeInbound, DeepNestingGivesNetmailsInProportion) {
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.WriteFile("KESTRO.INI", Ini("MIME=Yes\r\n", "Charset=UTF-8\r\n"));
  std::string lists;
  // 8000 lists, each inside the one before and none closed, in 72000 bytes. Indenting by just one
  // space a level would add about 8000 * 8000 / 2 = 32 million bytes.
  for (int i = 0; i < 8000; ++i) lists += "<ul><li>x";
  const std::string head = "From: a@example.org\r\nSubject: deep\r\nMIME-Version: 1.0\r\n";
  // The second message is a single line of 2 MB of quote marks, which is one quote level for each
  // mark if taken literally.
  const std::vector<std::string> messages = {
      head + "Content-Type: text/html\r\n\r\n" + lists + "\r\n",
      head + "Content-Type: text/plain; format=flowed\r\n\r\n" + std::string(2 * 1024 * 1024, '>') +
          " deep\r\n",
  };
  std::vector<std::string> paths;
  for (size_t i = 0; i < messages.size(); ++i) {
    paths.push_back("box/" + std::to_string(i + 1) + ".eml");
    dir.WriteFile(paths.back(), messages[i]);
  }
  dir.WriteFile("box/mailbox.idx", MailboxIndex(paths));
  RunResult run = RunKestro(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  ASSERT_EQ(messages.size(), NetmailNames(dir.Path() + "/netmail").size()) << run.Output;
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const std::string netmail = dir.ReadFile("netmail/" + std::to_string(i + 2) + ".msg");
    // The bound is on the stored file, header included. The factor leaves room for modest
    // indentation and line breaks, and the 1024 bytes for the parts whose size does not depend on
    // the message.
    EXPECT_LE(netmail.size(), 3 * messages[i].size() + 1024);
  }
  // The line break directly before the marks shows that the depth is cut to a fixed number and the
  // text after them is kept.
  EXPECT_NE(std::string::npos, dir.ReadFile("netmail/3.msg").find("\r\n>>>>>>>>>>>>>>>> deep\r\n"));
}

// A multipart/alternative message fetched from a real POP3 server: its plain
// text alone, in the reader's set, and the attachment saved before the server
// is told to delete the message.
TEST(MimeInbound, PopMessagesAreReadByTheirStructure) {
  // The number is the last part of the server's address and must match the POP key in the
  // configuration below.
  DovecotServer server(132);
  server.Deliver("alice",
                 "From: =?utf-8?b?0J3QuNC90LA=?= <nina@example.ru>\n"
                 "Subject: =?koi8-r?q?=F0=D2=C9=D7=C5=D4?=\n"
                 "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"m\"\n\n"
                 "--m\nContent-Type: multipart/alternative; boundary=\"a\"\n\n"
                 "--a\nContent-Type: text/plain; charset=utf-8; format=flowed\n"
                 "Content-Transfer-Encoding: 8bit\n\n"
                 "\xD0\x9D\xD0\xB5\xD1\x82 \nflowed\n--a\nContent-Type: text/html\n\n<p>html</p>\n"
                 "--a--\n--m\nContent-Type: application/octet-stream; name=\"x.bin\"\n"
                 "Content-Transfer-Encoding: base64\n\nAAEC\n--m--\n");
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.MakeDir("files");
  // Written out instead of using Ini, which would add a Home mailbox; here the mail comes from the
  // POP account alone.
  dir.WriteFile("KESTRO.INI",
                "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.1\r\n"
                "MIME=Yes\r\nUsers=1\r\n[User 1]\r\nName=John Smith\r\nAddress=100\r\n"
                "eMail=john@example.org\r\nPOP=alice@127.0.0.132\r\nPOP Password=secret\r\n"
                "POP Lastread=-1\r\n"
                "Charset=CP866\r\nFiles=files\r\n");
  RunResult run = RunKestro(dir.Path(), {"POP"});
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  ASSERT_EQ(1u, NetmailNames(dir.Path() + "/netmail").size()) << run.Output;
  // The netmail is looked up by listing the directory, which the count above has shown to hold
  // exactly one.
  StoredNetmail netmail =
      ReadNetmail(dir.Path() + "/netmail/" + NetmailNames(dir.Path() + "/netmail")[0]);
  // The subject arrives in KOI8-R and the sender's name in UTF-8; both must end up in CP866,
  // whatever set each started in.
  EXPECT_EQ("\x8F\xE0\xA8\xA2\xA5\xE2", netmail.Header.subject);
  EXPECT_NE(std::string::npos, netmail.Text.find("\x01"
                                                 "CHRS: CP866 2\r\n"));
  // The flowed lines joined, the HTML alternative left out.
  EXPECT_NE(std::string::npos, netmail.Text.find("@FROM: \x8D\xA8\xAD\xA0 <nina@example.ru>\r\n"))
      << netmail.Text;
  // The first line ends in a space, which in flowed text marks a soft break, so the two lines
  // become one with that space between them.
  EXPECT_EQ("\x8D\xA5\xE2 flowed\r\n", BodyText(netmail.Text));
  EXPECT_EQ(std::string::npos, netmail.Text.find("html"));
  EXPECT_EQ(std::string("\0\1\2", 3), dir.ReadFile("files/x.bin"));
  // The message is gone from the server, and the checks above show that its text and its
  // attachment were stored.
  EXPECT_EQ(0, server.MessageCount("alice"));
}

// Real mail that nobody here wrote, read by its structure: each message still
// becomes exactly one netmail, and leaves its mailbox only once that is stored.
TEST(MimeInbound, RealWorldSampleMessagesAllArrive) {
  if (!fs::is_directory(kSampleMailDir)) GTEST_SKIP() << "libpython3.11-testsuite not installed";
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.MakeDir("files");
  dir.WriteFile("KESTRO.INI", Ini("MIME=Yes\r\n", "Charset=CP866\r\nFiles=files\r\n"));
  std::vector<std::string> samples;
  // The order of directory entries is unspecified, so the names are sorted below to make runs and
  // failure traces repeatable.
  for (const auto& entry : fs::directory_iterator(kSampleMailDir)) {
    std::string name = entry.path().filename().string();
    // rfind from position 0 tests just the start of the name. It also ensures at least four
    // characters, so size() - 4 cannot wrap around.
    if (name.rfind("msg_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".txt")
      samples.push_back(name);
  }
  std::sort(samples.begin(), samples.end());
  // Keeps the test from passing on a directory that holds few or no samples.
  ASSERT_GT(samples.size(), 40u);
  std::vector<std::string> paths;
  for (const auto& name : samples) {
    // Works on copies, since converted messages are deleted from their mailbox.
    dir.WriteFile("box/" + name, ReadWholeFile(std::string(kSampleMailDir) + "/" + name));
    paths.push_back("box/" + name);
  }
  dir.WriteFile("box/mailbox.idx", MailboxIndex(paths));

  RunResult run = RunKestro(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_EQ(std::string::npos, run.Output.find("ERROR")) << run.Output;
  std::vector<std::string> names = NetmailNames(dir.Path() + "/netmail");
  // Fatal, because the loop uses one index for both the samples and the netmails.
  ASSERT_EQ(samples.size(), names.size()) << "every message becomes exactly one netmail";
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(samples[i]);
    EXPECT_FALSE(dir.Exists(paths[i]));
    StoredNetmail netmail = ReadNetmail(dir.Path() + "/netmail/" + names[i]);
    ASSERT_TRUE(netmail.Ok);
    // The recipient is the configured user, whatever the sample's own To field says.
    EXPECT_EQ("John Smith", netmail.Header.toUserName);
    // Without this check size() - 6 could wrap around, and substr would throw on a very short
    // text.
    ASSERT_GE(netmail.Text.size(), 6u);
    // Three dashes, CR, LF and NUL are the 6 characters; the explicit length keeps the NUL in the
    // expected string.
    EXPECT_EQ(std::string("---\r\n\0", 6), netmail.Text.substr(netmail.Text.size() - 6));
    // find returns the first NUL, so one inside a sample's text would give a smaller position than
    // the last.
    EXPECT_EQ(netmail.Text.size() - 1, netmail.Text.find('\0'))
        << "the only NUL of the text is the closing one";
    EXPECT_NE(std::string::npos, netmail.Text.find(kSummaryEnd));
  }
}

}  // namespace
