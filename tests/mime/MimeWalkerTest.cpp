// The MIME walker on its own: the events it gives for whole and broken
// structures, with lines fed whole and cut into small pieces.
#include "mime/MimeWalker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes the events as text: "[type/subtype" on a start, the data, "]" at the
// end; fields of messages as "{name=value}".
class Recorder : public mime::MimeHandler {
 public:
  // The depth is 0 for the outer message and 2 for a message inside a multipart. The value is
  // logged unchanged, so the blank after the colon shows up as "Subject= a". Header fields of
  // plain multipart parts give no such event.
  void OnField(const mime::Entity& e, std::string_view name, std::string_view value) override {
    log += "{" + std::to_string(e.Depth) + ":" + std::string(name) + "=" + std::string(value) + "}";
  }
  // The stack runs from the outermost entity to the one just started, at the back. An opaque
  // entity is marked with "!", and the blank separates the type from the data that follows.
  void OnEntityStart(const std::vector<mime::Entity>& stack) override {
    const mime::Entity& e = stack.back();
    log += "[" + e.Type + "/" + e.Subtype;
    if (e.Opaque) log += "!";
    log += " ";
    maxDepth = std::max(maxDepth, static_cast<int>(stack.size()));
  }
  // Data is joined without any mark between calls, so the log does not depend on how the walker
  // splits it. That is what lets one expected string serve for different piece sizes.
  void OnData(const std::vector<mime::Entity>&, std::string_view bytes) override {
    log += std::string(bytes);
  }
  // Here each call gets its own parentheses, so a preamble line delivered in two parts would
  // change the log.
  void OnPreamble(const std::vector<mime::Entity>&, std::string_view bytes) override {
    log += "(" + std::string(bytes) + ")";
  }
  void OnEntityEnd(const std::vector<mime::Entity>&) override { log += "]"; }

  std::string log;
  int maxDepth = 0;
};

// Feeds `message` (lines ending in "\n") with lines cut into pieces of at most
// `piece` bytes.
std::string Walk(const std::string& message, size_t piece = 1000, int* defects = nullptr,
                 int* maxDepth = nullptr) {
  // Declared before the walker, which calls it back, so it is destroyed after it.
  Recorder recorder;
  mime::MimeWalker walker(recorder);
  size_t start = 0;
  // Stays true for an empty message, where the loop does not run.
  bool lastEnded = true;
  while (start < message.size()) {
    size_t end = message.find('\n', start);
    // Tells Finish whether the last line had a line end: a body "x" without one is logged as "x",
    // while "world\n" is logged as "world\r\n".
    lastEnded = end != std::string::npos;
    if (!lastEnded) end = message.size();
    std::string line = message.substr(start, end - start);
    size_t at = 0;
    // Runs at least once, because an empty line must reach the walker as an empty piece that ends
    // a line; it is what closes a header block.
    do {
      std::string part = line.substr(at, piece);
      at += part.size();
      // The flag is true only on the last piece of a line: 70 bytes in pieces of 30 go in as 30,
      // 30 and 10 with false, false, true. The line feed itself is not passed on.
      walker.Feed(part, at >= line.size());
    } while (at < line.size());
    // For a last line without a line feed this steps past the end of the message and ends the
    // loop.
    start = end + 1;
  }
  // Defects are read after this call, since some, such as a uuencoded file without its "end", only
  // show at the end of input.
  walker.Finish(lastEnded);
  if (defects) *defects = walker.Defects();
  if (maxDepth) *maxDepth = recorder.maxDepth;
  return recorder.log;
}

// The events are the exact log of the Recorder.
struct Case {
  const char* name;
  std::string message;
  std::string events;
};

TEST(MimeWalker, EventsForWholeAndBrokenStructures) {
  // The line end before a boundary belongs to the boundary: "<p>\n--b" gives "<p>", while
  // "second\n\n--b--" keeps one line end and gives "second\r\n". Line ends in the data come out as
  // "\r\n" although Walk splits at "\n". Truncated base64 gives its whole bytes: 7 characters hold
  // 42 bits, which make the 5 bytes of "Hello".
  const std::vector<Case> cases = {
      {"plain message keeps its last line end", "Subject: a\n\nHello\nworld\n",
       "{0:Subject= a}[text/plain Hello\r\nworld\r\n]"},
      {"folded field unfolded", "Subject: one\n two\n\nx", "{0:Subject= one two}[text/plain x]"},
      {"multipart: preamble, parts, epilogue",
       "Content-Type: multipart/mixed; boundary=\"b\"\n\nnote\n--b\nContent-Type: text/html\n\n"
       "<p>\n--b\n\nsecond\n\n--b--\nepilogue\n",
       "{0:Content-Type= multipart/mixed; boundary=\"b\"}[multipart/mixed (note\r\n)[text/html "
       "<p>][text/plain second\r\n]]"},
      {"missing closing boundary", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nlast\n",
       "{0:Content-Type= multipart/mixed; boundary=b}[multipart/mixed [text/plain last\r\n]]"},
      {"outer boundary ends an inner part",
       "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/alternative; "
       "boundary=i\n\n--i\n\ninner\n--o\n\nafter\n--o--\n",
       "{0:Content-Type= multipart/mixed; boundary=o}[multipart/mixed [multipart/alternative "
       "[text/plain inner]][text/plain after]]"},
      {"base64 across lines, with padding",
       "Content-Transfer-Encoding: base64\n\nSGVs\nbG8s\nIHdvcmxk\nIQ==\n",
       "{0:Content-Transfer-Encoding= base64}[text/plain Hello, world!]"},
      {"truncated base64 keeps its whole bytes", "Content-Transfer-Encoding: base64\n\nSGVsbG8",
       "{0:Content-Transfer-Encoding= base64}[text/plain Hello]"},
      {"quoted-printable", "Content-Transfer-Encoding: quoted-printable\n\na=3Db=\nc  \n=G1=\n",
       "{0:Content-Transfer-Encoding= quoted-printable}[text/plain a=bc\r\n=G1]"},
      {"message/rfc822 inside",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\n"
       "From: x@y\nSubject: inner\n\nforwarded\n--b--\n",
       "{0:Content-Type= multipart/mixed; boundary=b}[multipart/mixed [message/rfc822 {2:From= "
       "x@y}{2:Subject= inner}[text/plain forwarded]]]"},
      {"digest parts are messages",
       "Content-Type: multipart/digest; boundary=b\n\n--b\n\nSubject: d\n\nbody\n--b--\n",
       "{0:Content-Type= multipart/digest; boundary=b}[multipart/digest [message/rfc822 "
       "{2:Subject= d}[text/plain body]]]"},
      {"no empty line before the body", "Subject: a\nnot a header\nmore\n",
       "{0:Subject= a}[text/plain not a header\r\nmore\r\n]"},
      {"multipart without boundary is text", "Content-Type: multipart/mixed\n\n--x\nraw\n",
       "{0:Content-Type= multipart/mixed}[text/plain --x\r\nraw\r\n]"},
      {"mailbox separator line skipped", "From someone Tue Dec 15\nSubject: s\n\nb\n",
       "{0:Subject= s}[text/plain b\r\n]"},
      {"mailbox separator line of a forwarded message skipped",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\n"
       "From someone@example.org Tue Dec 15 10:00:00 2026\nFrom: x@y\nSubject: inner\n\n"
       "forwarded\n--b--\n",
       "{0:Content-Type= multipart/mixed; boundary=b}[multipart/mixed [message/rfc822 {2:From= "
       "x@y}{2:Subject= inner}[text/plain forwarded]]]"},
      {"a separator line only at the start of a header block",
       "Content-Type: message/rfc822\n\nSubject: inner\nFrom a line\n",
       "{0:Content-Type= message/rfc822}[message/rfc822 {1:Subject= inner}[text/plain From a "
       "line\r\n]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.events, Walk(c.message));
    // The same events whatever the pieces long lines come in (a piece holds
    // at least a field name; the reader's pieces are far longer).
    EXPECT_EQ(c.events, Walk(c.message, 30));
  }
}

TEST(MimeWalker, QuotedPrintableEscapesSplitBetweenPieces) {
  // Fills the body line so that the first cut at any size tried falls behind it, while the pieces
  // stay long enough for the 25 bytes of the field name.
  const std::string lead(28, 'x');
  const std::string message =
      "Content-Transfer-Encoding: quoted-printable\n\n" + lead + "ab=C3=A9cd=\nef   \nz";
  // The "=" at the line's end joins "cd" to "ef", and the blanks after "ef" are dropped. The
  // literal is split before "cdef" because "c" is a hex digit and would be read as part of the
  // escape.
  const std::string expected = "{0:Content-Transfer-Encoding= quoted-printable}[text/plain " +
                               lead + "ab\xC3\xA9" + "cdef\r\nz]";
  // Every cut of the line, escapes and the final "=" included.
  for (size_t piece = 28; piece <= 40; ++piece) {
    // The first "=" is byte 30 of the line, counted from 0. Size 31 parts it from "C3", size 32
    // cuts between "C" and "3", and size 38 leaves the final "=" alone in the second piece. From
    // 39 on the line is whole.
    SCOPED_TRACE(piece);
    EXPECT_EQ(expected, Walk(message, piece));
  }
}

TEST(MimeWalker, DeepNestingStopsAtTheBound) {
  std::string message;
  const int levels = 200;
  // Each level opens a multipart with its own boundary inside the part before it, and none is
  // closed.
  for (int i = 0; i < levels; ++i)
    message += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
               std::to_string(i) + "\n";
  // The first line feed is the empty line that ends the header block of the innermost part.
  message += "\ndeep text\n";
  int defects = 0;
  int depth = 0;
  std::string log = Walk(message, 1000, &defects, &depth);
  // The stack also counts the outer message, whose depth is 0, so an entity at depth kMaxDepth
  // makes it one entry longer.
  EXPECT_LE(depth, mime::MimeWalker::kMaxDepth + 1);
  EXPECT_GT(defects, 0);
  // The part at the bound is one opaque leaf holding the rest, text included.
  EXPECT_NE(std::string::npos, log.find("[multipart/mixed! "));
  EXPECT_NE(std::string::npos, log.find("deep text"));
}

TEST(MimeWalker, LongHeaderBlocksStayBounded) {
  std::string message = "Subject: x\n";
  // About 1.1 million bytes of fields, 111 for each line with its line feed.
  for (int i = 0; i < 10000; ++i) message += "X-Filler: " + std::string(100, 'a') + "\n";
  message += "Content-Type: text/html\n\nbody\n";
  std::string log = Walk(message);
  // Fields after the limit are skipped; the body is still found.
  EXPECT_LT(log.size(), mime::MimeWalker::kMaxHeaderBlock + 4096);
  EXPECT_NE(std::string::npos, log.find("body"));
}

// Uuencoded bodies, under every name mailers give the encoding: only the
// bytes between "begin" and "end" are the file; without a "begin" line the
// body stands as it is.
TEST(MimeWalker, UuencodedBodies) {
  // The data is what the log must show after the type, and the defects are an exact count.
  struct UuCase {
    const char* name;
    std::string body;
    std::string data;
    int defects;
  };
  // The first character of a line gives its byte count, as its code less 32, and each later one
  // holds six bits the same way. "#86)C" has count 3 and the values 24, 22, 9 and 35, which join
  // to the 24 bits of "abc". A backquote and a blank both stand for zero, so blanks lost at a
  // line's end can be restored from the count. "#8abc" is rejected because "a" lies beyond the
  // backquote, the last character allowed.
  const std::vector<UuCase> cases = {
      {"lines around the file",
       "a note\n\nbegin 644 hello.txt\n-2&5L;&\\L('=O<FQD(0  \n`\nend\nbye\n", "Hello, world!", 0},
      {"blanks at the ends of lines lost", "begin 600 h\n-2&5L;&\\L('=O<FQD(0\n`\nend\n",
       "Hello, world!", 0},
      {"several lines, old zero blanks", "begin 644 x\n$        \n#86)C\n \nend\n",
       std::string(4, '\0') + "abc", 0},
      {"no end line keeps the bytes", "begin 644 x\n#86)C\n", "abc", 1},
      {"a line outside the alphabet is left out", "begin 644 x\n#8abc\n#86)C\nend\n", "abc", 1},
      {"no begin line: the body as it stands", "plain\ntext\n", "plain\r\ntext\r\n", 1},
      {"a begin line needs a mode", "begin x.txt\n#86)C\n", "begin x.txt\r\n#86)C\r\n", 1},
  };
  // The upper case name shows that case does not matter.
  for (const char* encoding : {"x-uuencode", "X-UUE", "uuencode", "uue"}) {
    for (const UuCase& c : cases) {
      SCOPED_TRACE(std::string(encoding) + ": " + c.name);
      const std::string field = "Content-Transfer-Encoding: " + std::string(encoding);
      // The field name takes the first 25 bytes and the colon is byte 25, so the value starts at
      // 26 with its blank, as the Recorder logs it.
      const std::string events =
          "{0:" + field.substr(0, 25) + "=" + field.substr(26) + "}[text/plain " + c.data + "]";
      // At 30 bytes the body lines stay whole; what gets cut is the longer field lines, such as
      // the one naming x-uuencode.
      for (size_t piece : {1000, 30}) {
        // Not a possible count, so a value that was never written would fail the check.
        int defects = -1;
        EXPECT_EQ(events, Walk(field + "\n\n" + c.body, piece, &defects));
        EXPECT_EQ(c.defects, defects);
      }
    }
  }
  // Lines before a "begin" that never comes are held only so far: then they
  // pass on as they stand, and so does the rest.
  std::string note;
  while (note.size() <= mime::MimeWalker::kMaxUuPreamble) note += "no file here\n";
  int defects = 0;
  // The "end" line comes after the walker has given up on a file, so it must appear as ordinary
  // text.
  std::string log =
      Walk("Content-Transfer-Encoding: x-uuencode\n\n" + note + "end\n", 1000, &defects);
  EXPECT_NE(std::string::npos, log.find("no file here\r\nend\r\n]"));
  EXPECT_EQ(1, defects);
}

// A field of any length is cut to its bound and costs the block no more than
// that: the fields after it are all there.
TEST(MimeWalker, LongFieldKeepsTheFieldsAfterIt) {
  std::string to = "To: a@example.org";
  while (to.size() < 135 * 1024) to += ",\n b" + std::to_string(to.size()) + "@example.org";
  // Three such fields put over 400 KiB ahead of the Subject, so counting their full length against
  // the block would show here even if a single one still fitted.
  for (int fields : {1, 3}) {
    std::string message;
    for (int i = 0; i < fields; ++i) message += to + "\n";
    message += "Subject: after\nDate: Tue, 15 Dec 2026 10:00:00 +0000\n\nbody\n";
    int defects = -1;
    const std::string log = Walk(message, 1000, &defects);
    SCOPED_TRACE(fields);
    // Both fields in one search string, so nothing may be lost or reported between them.
    EXPECT_NE(std::string::npos, log.find("{0:Subject= after}{0:Date= Tue, 15 Dec 2026"));
    // Cutting a long field does not count as a defect.
    EXPECT_EQ(0, defects);
    EXPECT_LT(log.size(), fields * mime::MimeWalker::kMaxField + 1024);
  }
}

TEST(MimeWalker, StructuredFieldParameters) {
  std::string token;
  std::vector<mime::Param> params;
  // The token and the parameter names come back in lower case, while values keep theirs. The
  // comment is left out, a quoted ";" does not end a parameter, and "broken" is dropped because it
  // has no "=".
  mime::ParseStructuredField(
      " Text/Plain (comment); charset=\"UTF-8\"; Format=flowed; name*0*=utf-8''%D0%90; "
      "name*1=\"b;c\"; broken",
      token, params);
  EXPECT_EQ("text/plain", token);
  // Stops before the indexing below could run past the end.
  ASSERT_EQ(4u, params.size());
  EXPECT_EQ("charset", params[0].Name);
  EXPECT_EQ("UTF-8", params[0].Value);
  // The numbered pieces of "name" come back as separate parameters in their order, neither joined
  // nor percent-decoded.
  EXPECT_EQ("format", params[1].Name);
  EXPECT_EQ("name*0*", params[2].Name);
  EXPECT_EQ("utf-8''%D0%90", params[2].Value);
  EXPECT_EQ("b;c", params[3].Value);
}

}  // namespace
