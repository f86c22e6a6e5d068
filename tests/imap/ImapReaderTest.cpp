// The pieces of IMAP responses the client acts on, read from untrusted text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/ImapReader.h"
#include "support/MemoryStream.h"

namespace {

// Feeds hand-written IMAP response text to the parsing functions and checks what they pull out of
// it, down to the values that stand for nothing found: UID 0 and size -1. The first two tests and
// the last work on plain strings. The one between them drives ImapReader and ReadResponse over a
// stream that yields three bytes at a time, with a handler that takes the literals off the same
// reader.
TEST(ImapReader, FetchItemsInAnyOrderAndUnknownOnesPassedOver) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t uid;
    int64_t size;
  };
  // A number that does not fit counts as absent rather than wrapping: 4294967296 is 2^32, one
  // above the largest uint32_t, and gives UID 0 while the line still parses as a FETCH.
  const std::vector<Case> cases = {
      {"12 FETCH (UID 5 RFC822.SIZE 300 BODY[] {300})", true, 5, 300},
      {"12 FETCH (BODY[] {3} FLAGS (\\Seen \\Answered) UID 7)", true, 7, -1},
      {"1 fetch (BODY[HEADER.FIELDS (UID X)] {2} uid 9 rfc822.size 4)", true, 9, 4},
      {"1 FETCH (X-GM-LABELS (\"UID 3\") UID 4)", true, 4, -1},
      {"1 FETCH (UID 0)", true, 0, -1},
      {"1 FETCH (UID 4294967296)", true, 0, -1},
      {"1 FETCH (UID", true, 0, -1},
      {"1 FETCH (UID 5 RFC822.SIZE 99999999999999999999)", true, 5, -1},
      {"1 EXISTS", false, 0, -1},
      {"x FETCH (UID 5)", false, 0, -1},
      {"1 FETCH UID 5", false, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FetchItems items;
    EXPECT_EQ(c.ok, ParseFetch(c.text, items));
    EXPECT_EQ(c.uid, items.Uid);
    EXPECT_EQ(c.size, items.Size);
  }
}

TEST(ImapReader, LiteralsAndTheWholeMessageItem) {
  EXPECT_EQ(300, TrailingLiteral("1 FETCH (BODY[] {300}"));
  EXPECT_EQ(7, TrailingLiteral("X {7+}"));
  EXPECT_EQ(-1, TrailingLiteral("X {}"));
  EXPECT_EQ(-1, TrailingLiteral("X {99999999999999999999}"));
  EXPECT_EQ(-1, TrailingLiteral("X {1 2}"));
  EXPECT_TRUE(LiteralIsWholeMessage("1 FETCH (UID 5 BODY[] {300}"));
  EXPECT_TRUE(LiteralIsWholeMessage("1 FETCH (RFC822 {300}"));
  EXPECT_FALSE(LiteralIsWholeMessage("1 FETCH (BODY[HEADER] {300}"));
  EXPECT_FALSE(LiteralIsWholeMessage("1 FETCH (X-BODY[] {300}"));
  uint32_t validity = 0;
  EXPECT_TRUE(ResponseCodeNumber("OK [UIDVALIDITY 1765] ok", "UIDVALIDITY", validity));
  EXPECT_EQ(1765u, validity);
  EXPECT_FALSE(ResponseCodeNumber("OK [UIDVALIDITY 0] ok", "UIDVALIDITY", validity));
  EXPECT_FALSE(ResponseCodeNumber("OK [UIDNEXT 3] ok", "UIDVALIDITY", validity));
  int64_t count = 0;
  EXPECT_TRUE(ExistsCount("23 EXISTS", count));
  EXPECT_EQ(23, count);
  EXPECT_FALSE(ExistsCount("23 RECENT", count));
}

TEST(ImapReader, ResponsesWithLiteralsAreReadWithinTheirBounds) {
  // In reads of three bytes, as a connection may give them.
  ChunkedStream stream(
      "* 1 FETCH (UID 5 BODY[] {5}\r\nab\r\nc)\r\n"
      "K1 OK done\r\n"
      "* " +
          std::string(100, 'x') + "\r\n* 2 FETCH (BODY[] {10}\r\nshort",
      3);
  ImapReader reader(stream);
  std::vector<std::string> literals;
  // The handler must take the announced bytes off the same reader, because the rest of the
  // response, here the closing parenthesis, follows them. The five bytes ab, CR, LF and c show
  // that a line end within a literal ends nothing.
  const LiteralHandler collect = [&](const std::string&, int64_t size) {
    std::string bytes;
    const bool whole = reader.ReadBytes(size, [&](std::string_view piece) {
      bytes += piece;
      return true;
    });
    literals.push_back(bytes);
    return whole;
  };
  ImapResponse response;
  ASSERT_EQ(ResponseRead::Ok, ReadResponse(reader, response, 64, collect));
  EXPECT_EQ("*", response.Tag);
  EXPECT_EQ("1 FETCH (UID 5 BODY[] {5})", response.Text);
  EXPECT_EQ(std::vector<std::string>{"ab\r\nc"}, literals);
  ASSERT_EQ(ResponseRead::Ok, ReadResponse(reader, response, 64, collect));
  EXPECT_EQ("K1", response.Tag);
  EXPECT_EQ("OK done", response.Text);
  // The limit of 64 bounds the text of a response, and the hundred x characters run past it.
  EXPECT_EQ(ResponseRead::TooLong, ReadResponse(reader, response, 64, collect));
}

TEST(ImapReader, FolderNamesInModifiedUtf7) {
  EXPECT_EQ("[Gmail]/All Mail", ImapFolderName("[Gmail]/All Mail"));
  EXPECT_EQ("Tom &- Jerry", ImapFolderName("Tom & Jerry"));
  // RFC 3501's own example: "~peter/mail/台北/日本語".
  EXPECT_EQ(
      "~peter/mail/&U,BTFw-/&ZeVnLIqe-",
      ImapFolderName("~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"));
  // The character is U+00E4, sent as the 16 bits 00 E4; cut into groups of six and padded with
  // zeros they are 0, 14 and 16, which base64 writes as AOQ.
  EXPECT_EQ("&AOQ-rger", ImapFolderName("\xC3\xA4rger"));
  std::string quoted;
  EXPECT_TRUE(QuoteImapString("a\"b\\c", quoted));
  EXPECT_EQ("\"a\\\"b\\\\c\"", quoted);
  EXPECT_FALSE(QuoteImapString("a\r\nb", quoted));
  EXPECT_FALSE(QuoteImapString("\xC3\xA4", quoted));
}

}  // namespace
