// The block decoders against the byte-by-byte ones they replaced, on inputs
// that put the block paths to the test: line breaks inside a group, CR LF and
// LF, soft breaks, padding in the middle, characters outside the alphabet,
// short uuencode lines.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "../../fuzz/ReferenceDecoders.h"
#include "codec/TMimeCoder.h"
#include "mime/MimeWalker.h"

namespace {

const std::vector<std::string> kTrickyTexts = {
    "",
    "Zm9vYmFy",
    "Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFy",
    "Zm9vY\r\nmFy\r\n",  // a group split by a CR LF
    "Zm9\nvYm\nFy\n",    // by LF, twice
    "Zg==Zm9v",          // padding in the middle
    "Zm9v=YmFy",         // a lone "=" between groups
    "Zm=9vYmFy",         // and inside one
    "Zm9v YmFy\tZm9v",   // blanks
    "Zm9v!YmFy*Zm9v",    // junk characters
    std::string("Zm9v\0YmFy\x01Zm9v", 14),
    "====",
    "Z===",
    "Zm9vYg",       // a final group of two
    "Zm9vYmE\r\n",  // and of three
    "Zm9vY",        // a lone final character
    "caf=C3=A9 and soft=\r\nbreak\r\n",
    "=3d=3D=3=G1=4",  // escapes, broken ones
    "=\r\n=\n=",      // soft breaks only
    "trailing  \t\r\nblanks \r\n",
    "split =\n3D escape =3\nD",
    "\xe9\xe8 8-bit =E9=e8 both cases",
    "AAAA+/+/abcdEFGH0123====AAAA",
};

TMimeCoder Coder(int mode) {
  TMimeCoder coder;
  coder.Init(mode);
  return coder;
}

TEST(BlockDecoders, DecodeLineAgreesWithTheGroupByGroupDecoder) {
  for (int mode = 0; mode < 3; ++mode) {
    const TMimeCoder coder = Coder(mode);
    for (const std::string& text : kTrickyTexts) {
      // Every length of every text: each place of a group boundary and of the end.
      for (size_t length = 0; length <= text.size(); ++length) {
        const std::string_view line = std::string_view(text).substr(0, length);
        SCOPED_TRACE("mode " + std::to_string(mode) + ", \"" + std::string(line) + "\"");
        const size_t room = 3 * ((line.size() + 3) / 4);
        std::vector<unsigned char> ours(room + 1, 0xAA);
        std::vector<unsigned char> theirs(room + 1, 0xAA);
        const int n = coder.DecodeLine(line, ours.data());
        ASSERT_EQ(reference::DecodeLine(coder, line, theirs.data()), n);
        if (n >= 0) {
          EXPECT_EQ(theirs, ours);
        }
      }
    }
  }
}

// Base64 groups are decoded many at a time where the processor allows: a
// run must stop at exactly the group that holds the first character outside
// the alphabet ("=" included), give the bytes group by group would, and
// write nothing beyond 3 bytes a group of its input.
TEST(BlockDecoders, Base64GroupsAgreeWithOneGroupAtATime) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto reference = [&](std::string_view text, std::vector<unsigned char>& out) {
    size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
      unsigned v[4];
      bool sound = true;
      for (int k = 0; k < 4; ++k) {
        const size_t at = alphabet.find(text[i + k]);
        sound = sound && at != std::string::npos;
        v[k] = static_cast<unsigned>(at);
      }
      if (!sound) break;
      out.push_back(static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)));
      out.push_back(static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2)));
      out.push_back(static_cast<unsigned char>((v[2] << 6) | v[3]));
    }
    return i;
  };
  std::string sound;
  for (int i = 0; i < 300; ++i) sound += alphabet[(i * 37 + i / 64) % 64];
  // Every character of the alphabet in every place of a block, then every
  // length, and an outsider at every place of the longest.
  std::vector<std::string> texts;
  for (size_t length = 0; length <= sound.size(); ++length)
    texts.push_back(sound.substr(0, length));
  for (size_t at = 0; at < 120; ++at) {
    for (char outsider : {'=', '*', '\n', '\x80', '\0', '\xff'}) {
      std::string text = sound.substr(0, 160);
      text[at] = outsider;
      texts.push_back(text);
    }
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    const size_t room = text.size() / 4 * 3;
    std::vector<unsigned char> ours(room + 16, 0xAA);
    std::vector<unsigned char> theirs;
    const size_t taken = DecodeBase64Groups(text, ours.data());
    ASSERT_EQ(reference(text, theirs), taken);
    ASSERT_EQ(std::vector<unsigned char>(ours.begin(), ours.begin() + taken / 4 * 3), theirs);
    for (size_t k = room; k < ours.size(); ++k) ASSERT_EQ(0xAA, ours[k]) << "written past " << room;
  }
}

TEST(BlockDecoders, QuotedPrintableInPlaceAgreesWithTheCharacterDecoder) {
  for (const std::string& text : kTrickyTexts) {
    for (size_t length = 0; length <= text.size(); ++length) {
      std::string line = text.substr(0, length);
      SCOPED_TRACE("\"" + line + "\"");
      const std::string expected = reference::QuotedPrintable(line);
      line.resize(DecodeQuotedPrintableInPlace(line.data(), line.size()));
      EXPECT_EQ(expected, line);
    }
  }
}

class Collect : public mime::MimeHandler {
 public:
  void OnData(const std::vector<mime::Entity>&, std::string_view bytes) override {
    Out.append(bytes);
  }
  std::string Out;
};

// `body` through a walker whose message has `encoding`, split into lines at LF
// (a CR before it dropped) and each line into pieces of at most `pieceSize`;
// `theirs`, if given, gets the same pieces.
std::string WalkLeaf(const std::string& encoding, std::string_view body, size_t pieceSize,
                     reference::LeafDecoder* theirs = nullptr) {
  Collect collect;
  mime::MimeWalker walker(collect);
  walker.Feed("Content-Transfer-Encoding: " + encoding, true);
  walker.Feed("", true);
  bool lastEnded = true;
  while (!body.empty()) {
    const size_t lf = body.find('\n');
    const bool ended = lf != std::string_view::npos;
    std::string_view line = body.substr(0, ended ? lf : body.size());
    body.remove_prefix(ended ? lf + 1 : body.size());
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lastEnded = ended;
    do {
      const std::string_view piece = line.substr(0, pieceSize);
      line.remove_prefix(piece.size());
      walker.Feed(piece, line.empty());
      if (theirs) theirs->Feed(piece, line.empty());
    } while (!line.empty());
  }
  walker.Finish(lastEnded);
  if (theirs) theirs->Close(lastEnded);
  return collect.Out;
}

TEST(BlockDecoders, MimeLeavesAgreeWithTheCharacterDecoders) {
  EXPECT_EQ("foobar", WalkLeaf("base64", "Zm9v\r\nYmFy\r\n", 3));
  EXPECT_EQ("caf\xc3\xa9\r\n", WalkLeaf("quoted-printable", "caf=C3=A9\r\n", 5));
  for (const bool base64 : {true, false}) {
    for (const std::string& text : kTrickyTexts) {
      for (size_t pieceSize : {1, 2, 3, 4, 5, 7, 8, 13, 76, 1000}) {
        SCOPED_TRACE(std::string(base64 ? "base64" : "quoted-printable") + ", pieces of " +
                     std::to_string(pieceSize) + ", \"" + text + "\"");
        reference::LeafDecoder theirs(base64);
        const std::string ours =
            WalkLeaf(base64 ? "base64" : "quoted-printable", text, pieceSize, &theirs);
        EXPECT_EQ(theirs.Out, ours);
      }
    }
  }
}

// What a uuencoded line gave before: its groups, filled with "`" up to the
// count its first character gives, decoded a group at a time.
std::string ReferenceUuLine(std::string_view line) {
  const size_t count = static_cast<size_t>((static_cast<unsigned char>(line[0]) - 0x20) & 0x3F);
  if (count == 0) return "";
  std::string groups(line.substr(1, (count + 2) / 3 * 4));
  groups.resize((count + 2) / 3 * 4, '`');
  unsigned char bytes[96];
  if (reference::DecodeLine(Coder(1), groups, bytes) < 0) return "";
  return std::string(reinterpret_cast<const char*>(bytes), count);
}

TEST(BlockDecoders, ShortUuencodeLinesAgreeWithTheGroupDecoder) {
  const std::vector<std::string> lines = {
      "#86)C",               // "abc"
      "&86)C9&5F", "&86)C",  // a line cut short of its count: "`" fills it
      "!80",       "!8",
      "\"86(",     "M86)C9&5F9VAI:FML;6YO<'%R<W1U=G=X>7I!0D-$149'2$E*2TQ-3D]045)3",
      "#8 )C",  // a blank for a zero
      "#8a)C",  // a character outside the alphabet drops the line
      "`",         " ",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE("\"" + line + "\"");
    const std::string body = "begin 644 f\n" + line + "\nend\n";
    for (size_t pieceSize : {1, 3, 1000}) {
      EXPECT_EQ(ReferenceUuLine(line), WalkLeaf("x-uuencode", body, pieceSize));
    }
  }
  // The comparison is not between two empty results.
  EXPECT_EQ("abc", WalkLeaf("x-uuencode", "begin 644 f\n#86)C\nend\n", 2));
}

}  // namespace
