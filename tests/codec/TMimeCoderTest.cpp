#include "codec/TMimeCoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/Xlt.h"
#include "support/NodeDir.h"
#include "support/RunKestro.h"

namespace {

std::string Encode(const TMimeCoder& coder, const std::string& bytes) {
  return coder.EncodeBlock(reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size()));
}

TMimeCoder Coder(int mode) {
  TMimeCoder coder;
  coder.Init(mode);
  return coder;
}

// Decodes one line; the count, and the valid bytes when the count is positive.
int Decode(const TMimeCoder& coder, const std::string& text, std::string& bytes) {
  std::vector<unsigned char> buffer(3 * ((text.size() + 3) / 4) + 1, 0xEE);
  int count = coder.DecodeLine(text, buffer.data());
  bytes.assign(buffer.begin(), buffer.begin() + (count > 0 ? count : 0));
  return count;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

TEST(TMimeCoder, InitBuildsTheThreeAlphabets) {
  TMimeCoder base64 = Coder(0);
  EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", base64.Alphabet);
  EXPECT_EQ('=', base64.PadChar);
  EXPECT_EQ(57, base64.LineBytes);
  TMimeCoder uu = Coder(1);
  ASSERT_EQ(64u, uu.Alphabet.size());
  EXPECT_EQ(' ', uu.Alphabet.front());
  EXPECT_EQ('_', uu.Alphabet.back());
  EXPECT_EQ('`', uu.PadChar);
  EXPECT_EQ(45, uu.LineBytes);
  TMimeCoder xx = Coder(2);
  EXPECT_EQ("+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", xx.Alphabet);
  EXPECT_EQ('+', xx.PadChar);
  // Every alphabet character decodes to its place; the pad character to 0.
  for (int mode = 0; mode < 3; ++mode) {
    TMimeCoder coder = Coder(mode);
    for (int k = 0; k < 64; ++k) {
      EXPECT_EQ(k, coder.DecodeTable[static_cast<unsigned char>(coder.Alphabet[k])]);
    }
    EXPECT_EQ(0, coder.DecodeTable[static_cast<unsigned char>(coder.PadChar)]);
    EXPECT_EQ(65, coder.DecodeTable[static_cast<unsigned char>('\t')]);
  }
}

TEST(TMimeCoder, EncodesKnownVectors) {
  struct Case {
    int mode;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The test vectors of RFC 4648.
      {0, "", ""},
      {0, "f", "Zg=="},
      {0, "fo", "Zm8="},
      {0, "foo", "Zm9v"},
      {0, "foob", "Zm9vYg=="},
      {0, "fooba", "Zm9vYmE="},
      {0, "foobar", "Zm9vYmFy"},
      {0, std::string("\0\0\0", 3), "AAAA"},
      {0, "\xFF\xFF\xFF", "////"},
      // The classic uuencode example: "Cat" is the line "#0V%T".
      {1, "Cat", "0V%T"},
      {1, "C", "0P``"},
      {1, "Ca", "0V$`"},
      {1, std::string("\0\0\0", 3), "    "},
      {2, "Cat", "Eq3o"},
      {2, "C", "Ek++"},
      {2, "Ca", "Eq2+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + ", bytes \"" + c.bytes + "\"");
    EXPECT_EQ(c.want, Encode(Coder(c.mode), c.bytes));
  }
}

TEST(TMimeCoder, EncodedLengthFollowsTheGroups) {
  for (int mode = 0; mode < 3; ++mode) {
    TMimeCoder coder = Coder(mode);
    for (int n : {0, 1, 2, 3, 45, 54, 57, 121}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(n) + " bytes");
      EXPECT_EQ(static_cast<size_t>(4 * ((n + 2) / 3)), Encode(coder, RandomBytes(n, n)).size());
    }
  }
}

TEST(TMimeCoder, DecodeLineCountsAndRejects) {
  struct Case {
    std::string text;
    int want;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"Zm9v YmFy", -1, ""},
      {"Zm9vYmFy\r", -1, ""},
      {"Zm9v\tYmFy", -1, ""},
      {"Zm9vYg==", 4, "foob"},
      {"Zm9vYmE=", 5, "fooba"},
      {"Zm9vYmFy", 6, "foobar"},
      {"Zm9vYg", 4, "foob"},    // final group of two characters, no "="
      {"Zm9vYmE", 5, "fooba"},  // and of three
      {"Zm9vY", 3, "foo"},      // a lone final character gives no byte
      {"Zg=", 1, "f"},
      {"====", 0, ""},
  };
  TMimeCoder coder = Coder(0);
  for (const Case& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    std::string bytes;
    EXPECT_EQ(c.want, Decode(coder, c.text, bytes));
    EXPECT_EQ(c.bytes, bytes);
  }
}

TEST(TMimeCoder, DecodeLineInUuAndXxCountsEveryCharacter) {
  std::string bytes;
  EXPECT_EQ(3, Decode(Coder(1), "0V%T", bytes));
  EXPECT_EQ("Cat", bytes);
  // Pad characters decode as if the missing bytes were zeros.
  EXPECT_EQ(3, Decode(Coder(1), "0P``", bytes));
  EXPECT_EQ(std::string("C\0\0", 3), bytes);
  EXPECT_EQ(3, Decode(Coder(2), "Eq3o", bytes));
  EXPECT_EQ("Cat", bytes);
  EXPECT_EQ(-1, Decode(Coder(2), "Eq3o=", bytes));
  EXPECT_EQ(-1, Decode(Coder(1), "0V%Ta", bytes));
}

TEST(TMimeCoder, RoundTripsRandomBlocksInEveryMode) {
  for (int mode = 0; mode < 3; ++mode) {
    TMimeCoder coder = Coder(mode);
    for (int n = 1; n <= 121; ++n) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(n) + " bytes");
      const std::string original = RandomBytes(static_cast<size_t>(n), 1000u + n);
      std::string decoded;
      int count = Decode(coder, Encode(coder, original), decoded);
      if (mode == 0) {
        ASSERT_EQ(n, count);
        EXPECT_EQ(original, decoded);
      } else {
        // Without a counted pad, uu and xx give whole groups; the line-length
        // character tells the caller how many are real.
        ASSERT_EQ(4 * ((n + 2) / 3) / 4 * 3, count);
        EXPECT_EQ(original, decoded.substr(0, static_cast<size_t>(n)));
      }
    }
  }
}

TEST(TMimeCoder, LongLinesAreDecodedWhole) {
  const std::string original = RandomBytes(300, 7);
  TMimeCoder coder = Coder(0);
  std::string text;
  for (size_t i = 0; i < original.size(); i += 3) {
    text += Encode(coder, original.substr(i, 3));
  }
  std::string decoded;
  EXPECT_EQ(300, Decode(coder, text, decoded));
  EXPECT_EQ(original, decoded);
}

// Base64 in blocks of 54 bytes against Debian's coreutils tool, both ways.
TEST(TMimeCoder, Base64AgreesWithTheSystemTool) {
  NodeDir dir;
  for (size_t size : {size_t(0), size_t(1), size_t(53), size_t(54), size_t(55), size_t(10000)}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const std::string original = RandomBytes(size, static_cast<unsigned>(size) + 3);
    dir.WriteFile("data.bin", original);
    TMimeCoder coder = Coder(0);
    std::string ours;
    for (size_t i = 0; i < original.size(); i += 54) {
      ours += Encode(coder, original.substr(i, 54)) + "\n";
    }
    RunResult tool = RunShell(dir.Path(), "base64 -w 72 data.bin");
    ASSERT_EQ(0, tool.ExitCode);
    EXPECT_EQ(tool.Output, ours);

    std::string decoded;
    size_t start = 0;
    while (start < tool.Output.size()) {
      size_t end = tool.Output.find('\n', start);
      std::string bytes;
      ASSERT_GT(Decode(coder, tool.Output.substr(start, end - start), bytes), 0);
      decoded += bytes;
      start = end + 1;
    }
    EXPECT_EQ(original, decoded);
  }
}

// The uuencode line layout (length character, groups) read back by sharutils.
TEST(TMimeCoder, UuencodeLinesDecodeWithTheSystemTool) {
  NodeDir dir;
  for (size_t size :
       {size_t(0), size_t(1), size_t(2), size_t(44), size_t(45), size_t(46), size_t(5000)}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const std::string original = RandomBytes(size, static_cast<unsigned>(size) + 11);
    TMimeCoder coder = Coder(1);
    std::string text = "begin 644 out.bin\n";
    for (size_t i = 0; i < original.size(); i += 45) {
      const std::string block = original.substr(i, 45);
      text += coder.Alphabet[block.size()] + Encode(coder, block) + "\n";
    }
    text += "`\nend\n";
    dir.WriteFile("in.uue", text);
    RunResult tool = RunShell(dir.Path(), "rm -f out.bin && uudecode in.uue");
    ASSERT_EQ(0, tool.ExitCode) << tool.Output;
    EXPECT_EQ(original, dir.ReadFile("out.bin"));
  }
}

TEST(HexPairValue, ReadsHexDigitsInEitherCase) {
  struct Case {
    char high, low;
    int want;
  };
  const std::vector<Case> cases = {{'4', '1', 65}, {'e', '9', 233}, {'E', '9', 233},
                                   {'G', '1', 1},  {'f', 'F', 255}, {'0', '0', 0},
                                   {' ', 'a', 10}, {'=', '=', 0},   {'3', 'D', 61}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("pair ") + c.high + c.low);
    EXPECT_EQ(c.want, HexPairValue(c.high, c.low));
  }
}

// Installs charset tables for one test and removes them after.
class DecodeHeaderTest : public testing::Test {
 protected:
  void TearDown() override { XltList.clear(); }
  TXLT& AddTable(const std::string& name, const std::string& charset) {
    auto table = std::make_unique<TXLT>();
    table->Name = name;
    table->Charset = charset;
    for (int b = 0; b < 256; ++b) {
      table->Inbound[b] = static_cast<unsigned char>(b);
      table->Outbound[b] = static_cast<unsigned char>(b);
    }
    XltList.push_back(std::move(table));
    return *XltList.back();
  }
};

TEST_F(DecodeHeaderTest, ReplacesCompleteWordsOnly) {
  TXLT& table = AddTable("Latin", "iso-8859-5");
  table.Inbound[0xB0] = 0x80;  // one visible mapping
  struct Case {
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Subject: plain text", "Subject: plain text"},
      {std::string(300, 'x'), std::string(255, 'x')},
      {"=?us-ascii?Q?hello?=", "hello"},
      {"=?us-ascii?q?a=3Db?=", "a=b"},
      // A Q word writes a blank as "_", and a "_" of its own as "=5F".
      {"=?us-ascii?Q?under_score?=", "under score"},
      {"=?us-ascii?Q?a=5Fb_c?=", "a_b c"},
      {"=?us-ascii?B?X19f?=", "___"},  // only the Q form knows the blank
      {"=?us-ascii?B?Zm9vYmFy?=", "foobar"},
      {"=?us-ascii?b?Zm9vYmFy?=", "foobar"},
      {"=?us-ascii?B?Zm9v?= =?us-ascii?B?YmFy?=", "foo bar"},
      {"a =? b =?us-ascii?Q?c?= d", "a =? b c d"},
      {"=?broken?Q?x?y?= =?us-ascii?Q?ok?=", "=?broken?Q?x?y?= ok"},
      {"=?x?Q?end?", "=?x?Q?end?"},
      {"[=?us-ascii?B?Zm9v YmFy?=]", "[]"},    // a blank is no base64: the word vanishes
      {"[=?us-ascii?B?Zm9v*mFy?=]", "[]"},     // invalid base64: word vanishes
      {"=?us-ascii?B?Zm9vAGJhcg==?=", "foo"},  // NUL cuts the text
      {"=?us-ascii?B?\?=", ""},
      {"=?iso-8859-5?Q?=B0?=", "\x80"},
      {"=?ISO-8859-5?Q?=B0?=", "\x80"},
      {"=? iso-8859-5 ?Q?=B0?=", "\x80"},
      {"=?koi8-r?Q?=B0?=", "\xB0"},
      // Decoded text that forms a word again is decoded again.
      {"=?us-ascii?Q?=3D=3Fus-ascii=3FQ=3Finner=3F=3D?=", "inner"},
      // An "=" that starts no escape stands for itself.
      {"=?us-ascii?Q?a=4?=", "a=4"},
      {"=?us-ascii?Q?a=G1b=?=", "a=G1b="},
      {"=?us-ascii?Q?=4=41?=", "=4A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("line \"" + c.line + "\"");
    EXPECT_EQ(c.want, DecodeHeader(c.line));
  }
}

// Encoded words as a real mail library writes them, in both forms.
TEST_F(DecodeHeaderTest, DecodesWordsWrittenByPythonEmail) {
  NodeDir dir;  // before the table: entering a node directory resets the configuration
  TXLT& koi = AddTable("Russian", "koi8-r");
  for (int b = 0x80; b < 0x100; ++b) koi.Inbound[b] = static_cast<unsigned char>(b ^ 0x40);
  dir.WriteFile("words.py",
                "import email.charset, email.header\n"
                "samples = [('koi8-r', b'\\xf0\\xd2\\xc9\\xd7\\xc5\\xd4, mir!'),\n"
                "           ('iso-8859-1', b'Caf\\xe9=?x'),\n"
                "           ('utf-8', b'\\xe2\\x82\\xac 5')]\n"
                "for name, raw in samples:\n"
                "    for enc in (email.charset.QP, email.charset.BASE64):\n"
                "        cs = email.charset.Charset(name)\n"
                "        cs.header_encoding = enc\n"
                "        word = email.header.Header(raw.decode(name), cs).encode()\n"
                "        print(name, 'Q' if enc == email.charset.QP else 'B', raw.hex(), word)\n");
  RunResult python = RunShell(dir.Path(), "/usr/bin/python3 words.py");
  ASSERT_EQ(0, python.ExitCode) << python.Output;
  int lines = 0;
  size_t start = 0;
  while (start < python.Output.size()) {
    size_t end = python.Output.find('\n', start);
    std::string line = python.Output.substr(start, end - start);
    start = end + 1;
    SCOPED_TRACE(line);
    size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
    const std::string charset = line.substr(0, a);
    const std::string hex = line.substr(b + 1, c - b - 1);
    const std::string word = line.substr(c + 1);
    std::string want;
    for (size_t i = 0; i < hex.size(); i += 2) {
      want += static_cast<char>(HexPairValue(hex[i], hex[i + 1]));
    }
    if (charset == "koi8-r") want = TranslateIn(koi, want);
    EXPECT_EQ(want, DecodeHeader(word));
    EXPECT_EQ("Re: " + want + " !", DecodeHeader("Re: " + word + " !"));
    ++lines;
  }
  EXPECT_EQ(6, lines);
}

}  // namespace
