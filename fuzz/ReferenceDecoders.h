/*
 * Turns encoded text back into bytes with simple loops whose results can be checked by eye. The
 * free functions take one whole line per call and keep nothing between calls. LeafDecoder takes
 * lines in pieces, so it carries an unfinished base64 group, held-back text and an owed line end
 * from one Feed to the next. Close must come last, because it writes out what Feed still holds.
 */
#pragma once
// The decoders as they were written before they worked on blocks: byte by
// byte and line by line, kept only to be compared with the block decoders
// (fuzz_decoders_diff and the decoder tests). Not built into the gateway.

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/TMimeCoder.h"

namespace reference {

/// TMimeCoder::DecodeLine, a group at a time through the coder's DecodeTable.
inline int DecodeLine(const TMimeCoder& coder, std::string_view text, unsigned char* output) {
  constexpr unsigned kNotInAlphabet = 65;
  if (text.empty()) return 0;
  const size_t length = text.size();
  size_t out = 0;
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    const unsigned v0 = coder.DecodeTable[static_cast<unsigned char>(text[i])];
    const unsigned v1 = coder.DecodeTable[static_cast<unsigned char>(text[i + 1])];
    const unsigned v2 = coder.DecodeTable[static_cast<unsigned char>(text[i + 2])];
    const unsigned v3 = coder.DecodeTable[static_cast<unsigned char>(text[i + 3])];
    // Values up to 63 OR to at most 63, so a single 65 in the group is enough to refuse the line.
    if ((v0 | v1 | v2 | v3) >= kNotInAlphabet) return -1;
    // The casts drop the bits already stored in the byte before: values 19, 22, 5, 46 give 77, 97,
    // 110, the middle one from 353 cut to eight bits.
    output[out] = static_cast<unsigned char>((v0 << 2) | (v1 >> 4));
    output[out + 1] = static_cast<unsigned char>((v1 << 4) | (v2 >> 2));
    output[out + 2] = static_cast<unsigned char>((v2 << 6) | v3);
    out += 3;
  }
  if (i < length) {
    // Missing characters count as 0, yet three bytes are still written. The output needs room for
    // 3 bytes per started group, even where the returned count is smaller.
    unsigned v[4] = {0, 0, 0, 0};
    for (size_t k = 0; i + k < length; ++k) {
      v[k] = coder.DecodeTable[static_cast<unsigned char>(text[i + k])];
      if (v[k] == kNotInAlphabet) return -1;
    }
    output[out] = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
    output[out + 1] = static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2));
    output[out + 2] = static_cast<unsigned char>((v[2] << 6) | v[3]);
  }
  // Trailing '=' lowers only the count, not what was written: 8 characters ending in "==" count as
  // 6, giving 3 + 1 = 4 bytes. A single leftover character adds nothing.
  size_t counted = length;
  if (coder.PadChar == '=') {
    while (counted > 0 && text[counted - 1] == '=') --counted;
  }
  int count = static_cast<int>(3 * (counted / 4));
  if (counted % 4 == 2) count += 1;
  if (counted % 4 == 3) count += 2;
  return count;
}

/// DecodeQuotedPrintableInPlace, a character at a time into a new string.
inline std::string QuotedPrintable(std::string_view line) {
  std::string decoded;
  for (size_t i = 0; i < line.size(); ++i) {
    if (IsHexEscape(line, i)) {
      decoded += static_cast<char>(HexPairValue(line[i + 1], line[i + 2]));
      i += 2;
    } else {
      decoded += line[i];
    }
  }
  return decoded;
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/// The body of a base64 or quoted-printable MIME leaf, decoded a character at
/// a time, pieces of lines as MimeWalker::Feed takes them; Close as the end of
/// the data. The decoded bytes gather in Out.
class LeafDecoder {
 public:
  explicit LeafDecoder(bool base64) : base64_(base64) {}

  void Feed(std::string_view piece, bool endsLine) {
    // Read before the next line overwrites it: whether this piece starts a line depends on how the
    // previous one ended.
    const bool startsLine = atLineStart_;
    atLineStart_ = endsLine;
    if (base64_) {
      Base64(piece);
    } else {
      QuotedPrintable(piece, startsLine, endsLine);
    }
  }

  void Close(bool lastLineEnded) {
    if (base64_) {
      // Two leftover characters yield one byte and three yield two; a single one holds only six
      // bits and is dropped.
      if (count_ >= 2) {
        const uint32_t bits = bits_ << (6 * (4 - count_));
        const char bytes[3] = {static_cast<char>(bits >> 16), static_cast<char>((bits >> 8) & 0xFF),
                               static_cast<char>(bits & 0xFF)};
        Out.append(bytes, static_cast<size_t>(count_ - 1));
      }
    } else if (!held_.empty()) {
      // An empty piece that ends the line pushes the held text through the end-of-line rules,
      // trimming blanks and dropping a final '='.
      QuotedPrintable(std::string_view(), false, true);
    }
    if (pendingLineEnd_ && lastLineEnded) Out += "\r\n";
  }

  std::string Out;

 private:
  void Base64(std::string_view piece) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (char c : piece) {
      const size_t found = alphabet.find(c);
      if (c == '\0' || found == std::string::npos) {
        // Padding completes the group early and the reset lets a new group follow it. Other
        // characters outside the alphabet are skipped without disturbing the group.
        if (c == '=' && count_ >= 2) {
          const uint32_t bits = bits_ << (6 * (4 - count_));
          Out += static_cast<char>(bits >> 16);
          if (count_ == 3) Out += static_cast<char>((bits >> 8) & 0xFF);
        }
        if (c == '=') {
          count_ = 0;
          bits_ = 0;
        }
        continue;
      }
      bits_ = (bits_ << 6) | static_cast<uint32_t>(found);
      if (++count_ == 4) {
        Out += static_cast<char>(bits_ >> 16);
        Out += static_cast<char>((bits_ >> 8) & 0xFF);
        Out += static_cast<char>(bits_ & 0xFF);
        bits_ = 0;
        count_ = 0;
      }
    }
  }

  static bool IsBlank(char c) { return c == ' ' || c == '\t'; }

  void QuotedPrintable(std::string_view piece, bool startsLine, bool endsLine) {
    // A line end is written only when the next line starts, which leaves Close to decide about the
    // last one.
    if (startsLine && pendingLineEnd_) {
      Out += "\r\n";
      pendingLineEnd_ = false;
    }
    std::string text = std::move(held_);
    held_.clear();
    text.append(piece);
    size_t keep = text.size();
    bool softBreak = false;
    if (endsLine) {
      while (keep > 0 && IsBlank(text[keep - 1])) --keep;
      // Blanks are trimmed first, so "abc= " still counts as a soft break.
      if (keep > 0 && text[keep - 1] == '=') {
        softBreak = true;
        --keep;
      }
    } else {
      size_t blanks = keep;
      while (blanks > 0 && IsBlank(text[blanks - 1])) --blanks;
      // Blanks at the end of a piece may turn out to be trailing ones, so they wait for the next
      // piece. A run over 256 is let through, which keeps held_ bounded.
      if (keep - blanks <= 256) keep = blanks;
      if (keep > 0) {
        size_t eq = text.rfind('=', keep - 1);
        // An escape may be cut by the piece's end: "ab=4" keeps "ab" and holds "=4" until its
        // second digit arrives.
        if (eq != std::string::npos && keep - eq <= 2) keep = eq;
      }
      held_ = text.substr(keep);
    }
    for (size_t i = 0; i < keep; ++i) {
      // Escapes without two hex digits inside the kept text are copied as they stand.
      if (text[i] == '=' && i + 2 < keep) {
        int high = HexValue(text[i + 1]);
        int low = HexValue(text[i + 2]);
        if (high >= 0 && low >= 0) {
          Out += static_cast<char>(high * 16 + low);
          i += 2;
          continue;
        }
      }
      Out += text[i];
    }
    if (endsLine && !softBreak) pendingLineEnd_ = true;
  }

  bool base64_;
  bool atLineStart_ = true;
  bool pendingLineEnd_ = false;
  uint32_t bits_ = 0;
  // Characters gathered in bits_ for the current group, 0 to 3 between calls.
  int count_ = 0;
  std::string held_;
};

}  // namespace reference
