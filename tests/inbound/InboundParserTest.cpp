// The parser of incoming Internet messages: lines, headers, summary, bodies, dates.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Xlt.h"
#include "inbound/Inbound.h"
#include "platform/Clock.h"
#include "support/NodeDir.h"

namespace {

// Runs the parser over `message` as a file and returns the work file. With
// `bodyOnly` the parser starts in the body (plain), so the work file shows
// exactly the lines FeedMessage handed on, one per CR LF.
class ParserTest : public testing::Test {
 protected:
  ParserTest() {
    user.Name = "John Smith";
    user.EMail = "john@example.org";
  }

  std::string Parse(const std::string& message, bool bodyOnly = false) {
    dir.WriteFile("in.txt", message);
    {
      TDosStream source("in.txt", ModeRead);
      TextWriter work("work.txt");
      InitInMessage(state, user, work);
      state.InBody = bodyOnly;
      EXPECT_TRUE(FeedMessage(source, state));
      EXPECT_TRUE(work.Close());
      state.WorkFile = nullptr;
    }
    return dir.ReadFile("work.txt");
  }

  NodeDir dir;
  TUser user;
  InMessage state;
};

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

TEST_F(ParserTest, LineEndsAndTheFinalLine) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a\r\nb", {"a", "b"}},
      {"a\rb", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\n", {"a", ""}},  // a file ending in a line end gives a
                             // final empty line
      {"a\n", {"a", ""}},
      {"a\r", {"a"}},  // a CR as the very last byte is dropped
      {"a\r\r\nb", {"a", "", "b"}},
      {"", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(Lines(c.lines), Parse(c.input, true));
  }
}

TEST_F(ParserTest, CrLfSplitBetweenBlocksIsOneLineEnd) {
  // Around the 64 KiB block boundary, with the CR on either side of it.
  for (size_t at : {65534u, 65535u, 65536u, 131071u}) {
    SCOPED_TRACE(at);
    std::string first(at, 'x');
    // Blanks every 100 characters keep the 150-character cut at the blanks.
    for (size_t i = 99; i < first.size(); i += 100) first[i] = ' ';
    std::string message = first + "\r\nsecond";
    std::string work = Parse(message, true);
    EXPECT_EQ(std::string::npos, work.find("\r\n\r\n")) << "no empty line may appear";
    EXPECT_EQ("second\r\n", work.substr(work.size() - 8));
    std::string joined;
    for (char c : work) {
      if (c != '\r' && c != '\n') joined += c;
    }
    EXPECT_EQ(first + "second", joined) << "no line is joined or lost";
  }
}

TEST_F(ParserTest, LongLinesAreCutAtABlankOrAfterTwoCharacters) {
  std::string noBlanks(300, 'q');
  std::vector<std::string> want(75, "qq");
  want.push_back(std::string(150, 'q'));
  EXPECT_EQ(Lines(want), Parse(noBlanks, true));

  std::string words;
  for (int i = 0; i < 40; ++i) words += "word ";
  std::string work = Parse(words, true);
  EXPECT_EQ(words.substr(0, 150) + "\r\n" + words.substr(150) + "\r\n", work);

  // Nothing handed on is ever longer than 151 characters.
  std::string mixed;
  for (int i = 0; i < 3000; ++i) mixed += (i % 173 == 0) ? ' ' : char('a' + i % 26);
  work = Parse(mixed, true);
  size_t start = 0;
  while (start < work.size()) {
    size_t end = work.find("\r\n", start);
    EXPECT_LE(end - start, 151u);
    start = end + 2;
  }
}

TEST_F(ParserTest, SummaryBlockFromTheSixHeaders) {
  std::string work = Parse(
      "Received: from somewhere\r\n"
      "From: Jane Doe <jane@example.net>\r\n"
      "subject:   Hello \r\n"
      "Date: Mon, 14 Dec 1998 10:20:30 +0100\r\n"
      "X-Other: ignored\r\n"
      "\r\n"
      "Body line\r\n");
  EXPECT_EQ(
      "@FROM: Jane Doe <jane@example.net>\r\n"
      "@DATE: Mon, 14 Dec 1998 10:20:30 +0100\r\n"
      "@TO: John Smith<john@example.org>\r\n"
      "\r\n"
      "Body line\r\n"
      "\r\n",
      work);
  EXPECT_EQ("Hello", state.Subject);
  EXPECT_EQ("Jane Doe", state.FromName);
  EXPECT_EQ("jane@example.net", state.ReplyAddr);
}

TEST_F(ParserTest, HeaderNamesMustMatchExactly) {
  Parse("Subject :x\r\nFrom : a@b\r\n X-Subject: no\r\n\r\n");
  EXPECT_EQ("", state.Subject);
  EXPECT_EQ("", state.FromName);
  Parse("SUBJECT:y\r\nSubject: last one wins\r\n\r\n");
  EXPECT_EQ("last one wins", state.Subject);
}

TEST_F(ParserTest, WithoutSenderTheAddressIsUnknown) {
  EXPECT_EQ(" <Address unknown>\r\n@TO: John Smith<john@example.org>\r\n\r\nx\r\n",
            Parse("Subject: s\r\n\r\nx"));
}

TEST_F(ParserTest, FromAndReplyToForms) {
  struct Case {
    std::string headers;
    std::string name;
    std::string address;
  };
  const std::string x = "someone@example.com";
  const std::vector<Case> cases = {
      {"From: John Smith <" + x + ">", "John Smith", x},
      {"From: " + x + " (John)", "John", x},
      {"From: \"John\" <" + x + ">", "John", x},
      {"From: " + x, x, x},
      {"From:    " + x, x, x},
      {"From: \"John", "John", ""},
      {"From: " + x + ")", "", x},
      {"From: <" + x + ">", "", x},
      // From gives the name, Reply-To the address, in either order.
      {"Reply-To: Other <other@example.com>\r\nFrom: John <" + x + ">", "John",
       "other@example.com"},
      {"From: John <" + x + ">\r\nReply-To: Other <other@example.com>", "John",
       "other@example.com"},
      // Reply-To gives the name only when From gave none; the angle form trims it.
      {"Reply-To: Other <other@example.com>", "Other", "other@example.com"},
      {"From: \"John \" <" + x + ">\r\nReply-To: <r@example.com>", "John", "r@example.com"},
      // A bare From address is the name as stored: cut to 34 characters.
      {"From: " + std::string(40, 'a') + "@example.com", std::string(34, 'a'),
       std::string(34, 'a')},
      {"Reply-To: " + std::string(40, 'b') + "@example.com", std::string(34, 'b'),
       std::string(40, 'b') + "@example.com"},
      // Empty values are ignored and harm nothing.
      {"From:\r\nReply-To:   \r\nFrom: ", "", ""},
      {"From: John <" + x + ">\r\nFrom:\r\nReply-To: ", "John", x},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    Parse(c.headers + "\r\n\r\nbody\r\n");
    EXPECT_EQ(c.name, state.FromName);
    EXPECT_EQ(c.address, state.ReplyAddr);
  }
}

TEST_F(ParserTest, FullInfoCopiesTheHeaderBlockInsteadOfTheSummary) {
  user.FullInfo = 1;
  const std::string headers =
      "From: Jane <jane@example.net>\r\n"
      "Subject: =?iso-8859-1?Q?caf=E9?=\r\n"
      "\r\n";
  EXPECT_EQ(headers + "body\r\n", Parse(headers + "body"));
}

TEST_F(ParserTest, AMessageWithoutAnEmptyLineIsAllHeader) {
  EXPECT_EQ("", Parse("From: a@b.c\r\nSubject: x\r\nno body"));
  EXPECT_FALSE(state.InBody);
}

TEST_F(ParserTest, SubjectIsTranslatedByTheUsersTableAndCut) {
  TXLT table{};
  for (int b = 0; b < 256; ++b)
    table.Inbound[b] = table.Outbound[b] = static_cast<unsigned char>(b);
  table.Inbound[0xE9] = 0x82;
  user.Table = &table;
  Parse("Subject: caf\xE9\r\n\r\n");
  EXPECT_EQ("caf\x82", state.Subject);
  Parse("Subject: " + std::string(100, 's') + "\r\n\r\n");
  EXPECT_EQ(std::string(71, 's'), state.Subject);
  Parse("Date:   " + std::string(60, '1') + "  \r\n\r\n");
  EXPECT_EQ(std::string(40, '1'), state.DateText);
}

TEST_F(ParserTest, ContentTransferEncodingSelectsTheBodyCoding) {
  struct Case {
    std::string header;
    BodyCoding want;
  };
  const std::vector<Case> cases = {
      {"Content-Transfer-Encoding: base64", BodyCoding::Base64},
      {"content-transfer-encoding:  Quoted-Printable ", BodyCoding::QuotedPrintable},
      {"Content-Transfer-Encoding: 8bit", BodyCoding::Plain},
      {"Content-Transfer-Encoding: base64\r\nContent-Transfer-Encoding: 7bit", BodyCoding::Plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Parse(c.header + "\r\n\r\n");
    EXPECT_EQ(c.want, state.Coding);
  }
}

TEST_F(ParserTest, QuotedPrintableBody) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a=3Db=", "a=b"},   // soft break: no line end
      {"a=3", "a=3\r\n"},  // "=" too near the end is copied
      {"caf=E9 =e9", "caf\xE9 \xE9\r\n"},
      // An "=" that starts no escape stands for itself, and so do the
      // characters after it (they used to be decoded as a 0 byte).
      {"x=G1y", "x=G1y\r\n"},
      {"x=4g=", "x=4g"},
      {"=4=41= 3", "=4A= 3\r\n"},
      {"", "\r\n"},
      {"=", ""},
      {"long=\r\nline", "longline\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string work = Parse("Content-Transfer-Encoding: quoted-printable\r\n\r\n" + c.body + "\r");
    EXPECT_EQ(c.want, work.substr(work.find("\r\n\r\n") + 4));
  }
}

TEST_F(ParserTest, Base64BodyCarriesPartialGroups) {
  // "Hello, world! This is base64." split into lines whose lengths are not
  // multiples of 4: the rest of each line waits for the next.
  const std::string encoded = "SGVsbG8sIHdvcmxkISBUaGlzIGlzIGJhc2U2NC4=";
  std::string work = Parse("Content-Transfer-Encoding: base64\r\n\r\n" + encoded.substr(0, 7) +
                           "\r\n" + encoded.substr(7, 13) + "\r\n" + encoded.substr(20) + "\r\n");
  EXPECT_EQ("Hello, world! This is base64.", work.substr(work.find("\r\n\r\n") + 4));
}

TEST_F(ParserTest, Base64BadLineIsDroppedAndDecodingGoesOn) {
  std::string work =
      Parse("Content-Transfer-Encoding: base64\r\n\r\nQUJD\r\n!!!!\r\nREVG\r\nQUJD REVG\r\n");
  EXPECT_EQ("ABCDEF", work.substr(work.find("\r\n\r\n") + 4));
}

TEST_F(ParserTest, Base64LongLineDecodesWhole) {
  // 148 characters on one line: longer than the coder's buffer.
  const std::string encoded =
      "TG9yZW0gaXBzdW0gZG9sb3Igc2l0IGFtZXQsIGNvbnNlY3RldHVyIGFkaXBpc2NpbmcgZWxpdCwg"
      "c2VkIGRvIGVpdXNtb2QgdGVtcG9yIGluY2lkaWR1bnQgdXQgbGFib3JlLg==";
  std::string work = Parse("Content-Transfer-Encoding: base64\r\n\r\n" + encoded + "\r\n");
  EXPECT_EQ(
      "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
      "incididunt ut labore.",
      work.substr(work.find("\r\n\r\n") + 4));
}

// Whole lines of sound groups are decoded a block at a time; every other line
// goes through ParseLine. The output must be what ParseLine gives for each line
// alone, whatever the mix: bad characters, pads, lengths that carry, empty
// lines, all three line ends, and line ends split between the 64 KiB blocks.
TEST_F(ParserTest, Base64BlocksDecodeAsLineByLine) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    std::string body;
    std::vector<std::string> lines;
    while (body.size() < 300000) {
      // Mostly the common 76 characters; any length up to the cut otherwise.
      const unsigned length = below(4) != 0 ? 76 : below(151);
      std::string line;
      for (unsigned k = 0; k < length; ++k) line += alphabet[below(64)];
      if (!line.empty() && below(20) == 0) line[below(length)] = below(2) ? '=' : '*';
      lines.push_back(line);
      static const char* const kEnds[] = {"\r\n", "\r\n", "\n", "\r"};
      body += line + kEnds[below(4)];
    }
    const std::string head = "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string work = Parse(head + body);

    InMessage alone;
    {
      TextWriter reference("reference.txt");
      InitInMessage(alone, user, reference);
      alone.InBody = true;
      alone.Coding = BodyCoding::Base64;
      for (const std::string& line : lines) {
        alone.Line = line;
        ParseLine(alone);
      }
      ASSERT_TRUE(reference.Close());
    }
    const std::string decoded = work.substr(work.find("\r\n\r\n") + 4);
    ASSERT_EQ(dir.ReadFile("reference.txt").size(), decoded.size());
    EXPECT_TRUE(dir.ReadFile("reference.txt") == decoded);
  }
}

TEST(StripAngles, RemovesOneBracketAtEachEnd) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"<a@b>", "a@b"},
                                         {"<<a>>", "<a>"},
                                         {"a>", "a"},
                                         {"<a", "a"},
                                         {"", ""},
                                         {"<", ""},
                                         {">", ""},
                                         {"<>", ""}}) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    StripAngles(text);
    EXPECT_EQ(c.want, text);
  }
}

TEST(FidoDate, FromTheDateHeader) {
  struct Case {
    std::string header, want;
  };
  for (const Case& c : std::vector<Case>{
           {"Mon, 14 Dec 1998 10:20:30 +0100", "14 Dec 98  10:20:30"},
           {"1 Dec 1998 9:05:07 -0500", "01 Dec 98  09:05:07"},
           {"Tue, 1 Jan 2002 00:00:00 GMT", "01 Jan 02  00:00:00"},
           {"14  Dec 1998 10:20:30", "14  ec  1998"},  // two blanks give an empty word
           {"garbage", "garbage    "},
           {"Wednesday 31 December 1999 23:59:59", "Wednesday 31 er  19"},
           {"14 Dec 98 10:20:30.123456789", "14 Dec 98  10:20:30."},
       }) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(c.want.substr(0, 19), FidoDateFromHeader(c.header));
  }
}

TEST(FidoDate, NowAndTheMsgIdSerial) {
  platform::FixedClock clock({1999, 3, 5, 7, 4, 9, 5});
  platform::ScopedClock use(clock);
  EXPECT_EQ("05 Mar 99  07:04:09", FidoDateNow());
  clock.Time = {2026, 12, 15, 23, 59, 59, 2};
  EXPECT_EQ("15 Dec 26  23:59:59", FidoDateNow());

  EXPECT_EQ((19u << 25) | (3u << 21) | (5u << 16) | (7u << 11) | (4u << 5) | 4u,
            MsgIdSerial({1999, 3, 5, 7, 4, 9, 5}));
  EXPECT_EQ(MsgIdSerial({1999, 3, 5, 7, 4, 8, 5}), MsgIdSerial({1999, 3, 5, 7, 4, 9, 5}));
  EXPECT_EQ(0u, MsgIdSerial({1979, 12, 31, 23, 59, 59, 1}));
  EXPECT_EQ(0u, MsgIdSerial({2100, 1, 1, 0, 0, 0, 5}));
  EXPECT_EQ(0x00210000u, MsgIdSerial({1980, 1, 1, 0, 0, 0, 2}));
}

}  // namespace
