// What every message the gateway sends carries: a Date that is a real time
// with its zone, a Message-ID, and display names whose blanks survive the
// readers' rules for encoded words.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/Config.h"
#include "inbound/MsgIdCounter.h"
#include "mime/HeaderWords.h"
#include "outbound/Compose.h"
#include "platform/Clock.h"
#include "support/NodeDir.h"
#include "support/SmtpServer.h"
#include "util/TextFunctions.h"

namespace {

class MailHeadersTest : public testing::Test {
 protected:
  // Wednesday 16 December 2026, 04:23:21.
  platform::FixedClock clock{platform::LocalTime{2026, 12, 16, 4, 23, 21, 3}};
  platform::ScopedClock useClock{clock};
};

TEST_F(MailHeadersTest, ReadsTheStoredFormsAndGivesTheTimeOfSendingForAnythingElse) {
  const std::string now = "Wed, 16 Dec 2026 04:23:21 +0000";
  struct Case {
    std::string stored, want;
  };
  const std::vector<Case> cases = {
      // The message header's own form.
      {"07 Mar 97  14:22:05", "Fri, 07 Mar 1997 14:22:05 +0000"},
      {"16 Dec 26  04:23:21", now},
      {"29 Feb 24  23:59:59", "Thu, 29 Feb 2024 23:59:59 +0000"},
      {"1 jan 00 0:00:00", "Sat, 01 Jan 2000 00:00:00 +0000"},
      // SEAdog's, with a weekday and no seconds; the weekday written is the
      // date's own.
      {"Mon 14 Dec 26 09:05", "Mon, 14 Dec 2026 09:05:00 +0000"},
      {"Tue  1 Dec 26 09:05", "Tue, 01 Dec 2026 09:05:00 +0000"},
      {"Fri 14 Dec 26 09:05", "Mon, 14 Dec 2026 09:05:00 +0000"},
      {"Mon 14 Dec 26 09:05:30", "Mon, 14 Dec 2026 09:05:30 +0000"},
      // Two-digit years: the nearest to today; of two as near, the earlier.
      {"28 Jan 28  00:00:00", "Fri, 28 Jan 2028 00:00:00 +0000"},
      {"01 Jan 75  00:00:00", "Tue, 01 Jan 2075 00:00:00 +0000"},
      {"01 Jan 76  00:00:00", "Thu, 01 Jan 1976 00:00:00 +0000"},
      {"01 Jan 77  00:00:00", "Sat, 01 Jan 1977 00:00:00 +0000"},
      // No real time: the time of sending.
      {"", now},
      {"   ", now},
      {"31 Feb 99 25:61:00", now},
      {"31 Feb 99  12:00:00", now},
      {"29 Feb 25  12:00:00", now},
      {"31 Apr 26  12:00:00", now},
      {"00 Jan 26  00:00:00", now},
      {"16 Dec 26  24:00:00", now},
      {"16 Dec 26  23:60:00", now},
      {"16 Dec 26  23:59:60", now},
      {"16 Dec 26  04:23:2", now},
      {"16 Dec 26  04:23:", now},
      {"16 Dec 26", now},
      {"16 Dec 2026 04:23:21", now},
      {"16 Dec 126 04:23:21", now},
      {"16 Dec 26  04:23:21 junk", now},
      {"16 Foo 26  04:23:21", now},
      {"16-Dec-26 04:23:21", now},
      {"Xyz 14 Dec 26 09:05", now},
      {"Mon Tue 14 Dec 26 09:05", now},
      {"Mon 14 Dec 26 20Dec 09:05", now},
      {std::string("16 Dec 26\0 04:23:21", 18), now},
      {"\x01\xFF 16 Dec 26  04:23:21", now},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("stored: \"" + c.stored + "\"");
    EXPECT_EQ(c.want, MailDate(c.stored));
  }
}

TEST_F(MailHeadersTest, TheZoneIsTheLocalOneAtThatTime) {
  struct Case {
    int offset;
    std::string want;
  };
  const std::vector<Case> cases = {{180, "Fri, 07 Mar 1997 14:22:05 +0300"},
                                   {-330, "Fri, 07 Mar 1997 14:22:05 -0530"},
                                   {-720, "Fri, 07 Mar 1997 14:22:05 -1200"},
                                   {0, "Fri, 07 Mar 1997 14:22:05 +0000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    clock.OffsetMinutes = c.offset;
    EXPECT_EQ(c.want, MailDate("07 Mar 97  14:22:05"));
    EXPECT_EQ(c.want.substr(c.want.size() - 5), MailDate("").substr(26));
  }
}

TEST_F(MailHeadersTest, MessageIdsComeFromTheDurableCounter) {
  NodeDir dir;
  HeloName = "gate.example";
  GateAddress = FidoAddress{2, 5020, 1, 0};
  MsgIdCounter ids;
  std::string first, second;
  ASSERT_TRUE(ReserveMessageId(ids, first));
  ASSERT_TRUE(ReserveMessageId(ids, second));
  // The packed time of the clock, then one more.
  EXPECT_EQ("<5D9022EA.2.5020.1.0@gate.example>", first);
  EXPECT_EQ("<5D9022EB.2.5020.1.0@gate.example>", second);
  EXPECT_TRUE(dir.Exists("KESTRO.MID"));
}

// Display names as readers that follow RFC 2047 read them: blanks between
// two encoded words vanish, so each blank of the name must be inside one.
TEST(MailboxText, EncodedNamesKeepTheirBlanksAndShortLines) {
  struct Case {
    std::string name;
    size_t lead;
  };
  const std::vector<Case> cases = {
      {"Иван Петров", 6},
      {"Иван Петров", 10},
      {"John Петров", 6},
      {"Иван  Петров ", 6},
      {"Александр Владимирович Константинопольский", 6},
      {"Ёлка_=?x?= \"Q\" (c) <b> a,b;c:d@e", 10},
      {"日本語の名前 と 空白", 6},
      {"Ω", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string field = std::string(c.lead == 6 ? "From: " : "Reply-To: ") +
                              MailboxText(c.name, "ivan.petrov@example.org", c.lead);
    // No line passes 78 characters; every fold is a line end and a blank.
    size_t start = 0;
    for (;;) {
      const size_t end = field.find("\r\n", start);
      const std::string line = field.substr(start, end == std::string::npos ? end : end - start);
      EXPECT_LE(line.size(), 78u) << line;
      EXPECT_EQ(std::string::npos, line.find("?= =?")) << "a blank between two encoded words";
      if (end == std::string::npos) break;
      start = end + 2;
      ASSERT_EQ(' ', field[start]);
    }
    // Python's RFC 2047 decoder (on Linux) and our own read the name back,
    // blanks and all.
    const std::string value = field.substr(field.find(':') + 1);
    const std::string want = c.name + " <ivan.petrov@example.org>";
#ifndef _WIN32
    EXPECT_EQ(want + "\n", PythonOnMail(field + "\r\n\r\nbody\r\n",
                                        "from email.header import decode_header, make_header\n"
                                        "value = msg.get('From', msg.get('Reply-To'))\n"
                                        "print(str(make_header(decode_header(value))).strip())\n"));
#endif
    EXPECT_EQ(want, Trim(mime::DecodeWords(value)));
  }
}

TEST(MailboxText, PlainNamesAreQuotedStrings) {
  EXPECT_EQ("\"John Doe\" <john@example.org>", MailboxText("John Doe", "john@example.org", 6));
  EXPECT_EQ("\"a \\\"b\\\" \\\\ c\" <x@example.org>",
            MailboxText("a \"b\" \\ c", "x@example.org", 6));
  EXPECT_EQ("<x@example.org>", MailboxText("", "x@example.org", 6));
}

}  // namespace
