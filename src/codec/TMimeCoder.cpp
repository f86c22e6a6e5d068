#include "codec/TMimeCoder.h"

#include "charset/Charset.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KESTRO_BASE64_AVX2 1
#endif

#include "config/Xlt.h"
#include "util/TextFunctions.h"

namespace {

constexpr unsigned char kNotInAlphabet = 65;
constexpr size_t kMaxHeaderLength = 255;
constexpr size_t kMaxCharsetLength = 100;

struct ModeTable {
  const char* alphabet;
  char padChar;
  unsigned char lineBytes;
};

// The byte at place `k` (0..3) of a group's output word, in memory order.
constexpr uint32_t AtPlace(unsigned byte, int k) {
  return std::endian::native == std::endian::little ? uint32_t{byte} << (8 * k)
                                                    : uint32_t{byte} << (8 * (3 - k));
}
constexpr uint32_t kGroupFault = AtPlace(0xFF, 3);

// What the character of value `v` (0..63) at place `p` of its group adds to
// the group's three bytes.
constexpr uint32_t GroupBits(unsigned v, int p) {
  switch (p) {
    case 0:
      return AtPlace(v << 2, 0);
    case 1:
      return AtPlace(v >> 4, 0) | AtPlace((v & 15) << 4, 1);
    case 2:
      return AtPlace(v >> 2, 1) | AtPlace((v & 3) << 6, 2);
    default:
      return AtPlace(v, 2);
  }
}

void FillGroupBits(const unsigned char (&values)[256], uint32_t (&bits)[4][256]) {
  for (int c = 0; c < 256; ++c) {
    const unsigned v = values[c];
    for (int p = 0; p < 4; ++p) bits[p][c] = v >= kNotInAlphabet ? kGroupFault : GroupBits(v, p);
  }
}

// One group through the spread tables: its three bytes, with kGroupFault set
// when a character is outside the alphabet.
inline uint32_t GroupWord(const uint32_t (&bits)[4][256], const unsigned char* in) {
  return bits[0][in[0]] | bits[1][in[1]] | bits[2][in[2]] | bits[3][in[3]];
}

// Decodes whole groups while they are sound; returns the characters taken.
// Groups are written 4 bytes at a time (the fourth byte is overwritten by the
// next group) while another whole group follows, so `output` needs no more
// room than 3 bytes a group.
size_t DecodeGroups(const uint32_t (&bits)[4][256], const unsigned char* in, size_t length,
                    unsigned char* output) {
  size_t i = 0;
  for (; i + 8 <= length; i += 4) {
    const uint32_t word = GroupWord(bits, in + i);
    if ((word & kGroupFault) != 0) return i;
    std::memcpy(output, &word, 4);
    output += 3;
  }
  if (i + 4 <= length) {
    const uint32_t word = GroupWord(bits, in + i);
    if ((word & kGroupFault) != 0) return i;
    unsigned char bytes[4];
    std::memcpy(bytes, &word, 4);
    std::memcpy(output, bytes, 3);
    i += 4;
  }
  return i;
}

std::string UuencodeAlphabet() {
  std::string alphabet;
  for (int c = 32; c <= 95; ++c) alphabet += static_cast<char>(c);
  return alphabet;
}

// The alphabet, pad character, line length and decode table of `mode`.
void Setup(int mode, TMimeCoder& coder) {
  switch (mode) {
    case 1:
      coder.Alphabet = UuencodeAlphabet();
      coder.PadChar = '`';
      coder.LineBytes = 45;
      break;
    case 2:
      coder.Alphabet = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
      coder.PadChar = '+';
      coder.LineBytes = 45;
      break;
    default:
      coder.Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      coder.PadChar = '=';
      coder.LineBytes = 57;
      break;
  }
  std::memset(coder.DecodeTable, kNotInAlphabet, sizeof coder.DecodeTable);
  for (int k = 0; k < 64; ++k) {
    coder.DecodeTable[static_cast<unsigned char>(coder.Alphabet[static_cast<size_t>(k)])] =
        static_cast<unsigned char>(k);
  }
  coder.DecodeTable[static_cast<unsigned char>(coder.PadChar)] = 0;
}

// The spread tables of the three modes.
struct ModeGroupTables {
  uint32_t bits[3][4][256];
  ModeGroupTables() {
    for (int mode = 0; mode < 3; ++mode) {
      TMimeCoder coder;
      Setup(mode, coder);
      FillGroupBits(coder.DecodeTable, bits[mode]);
    }
  }
};

struct Base64GroupTables {
  uint32_t bits[4][256];
  Base64GroupTables() {
    unsigned char values[256];
    std::memset(values, kNotInAlphabet, sizeof values);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int k = 0; k < 64; ++k)
      values[static_cast<unsigned char>(alphabet[k])] = static_cast<unsigned char>(k);
    FillGroupBits(values, bits);
  }
};

#ifdef KESTRO_BASE64_AVX2
// 32 characters at a time with AVX2: each character's high and low nibble
// look up classes that together tell whether it is in the alphabet; one more
// lookup gives the offset that makes its 6-bit value; multiply-adds pack four
// values into three bytes. Only blocks whose characters all lie in the
// alphabet ("=" included among the outsiders) are taken; the block that holds
// the first outsider is left to the table decoder, which stops at its group.
// Each block stores 32 bytes of which 24 are the output, so a block is taken
// only while at least 3 more groups follow it, whose room the 8 extra bytes use.
__attribute__((target("avx2"))) size_t DecodeBase64Avx2(const unsigned char* in, size_t length,
                                                        unsigned char* output) {
  const __m256i lutLow =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHigh =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i pairs = _mm256_set1_epi32(0x01400140);
  const __m256i quads = _mm256_set1_epi32(0x00011000);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                        1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  size_t i = 0;
  for (; i + 32 + 12 <= length; i += 32) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask2F);
    const __m256i low = _mm256_and_si256(text, mask2F);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lutLow, low), _mm256_shuffle_epi8(lutHigh, high)))
      break;
    const __m256i roll =
        _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(text, mask2F), high));
    const __m256i values = _mm256_add_epi8(text, roll);
    __m256i bytes = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairs), quads);
    bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(output), bytes);
    output += 24;
  }
  return i;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

void TMimeCoder::Init(int mode) {
  Setup(mode, *this);
  // The spread tables depend on the mode alone: made once for all coders.
  static const ModeGroupTables tables;
  groupBits_ = &tables.bits[mode == 1 || mode == 2 ? mode : 0];
}

std::string EncodeBase64(std::string_view bytes) {
  TMimeCoder coder;
  coder.Init(0);
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  // Whole groups of three bytes per block, so that only the last one is padded.
  constexpr size_t kBlock = 120;
  for (size_t at = 0; at < bytes.size(); at += kBlock) {
    const size_t length = std::min(kBlock, bytes.size() - at);
    text += coder.EncodeBlock(reinterpret_cast<const unsigned char*>(bytes.data() + at),
                              static_cast<int>(length));
  }
  return text;
}

size_t DecodeBase64Groups(std::string_view text, unsigned char* output) {
  static const Base64GroupTables tables;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t done = 0;
#ifdef KESTRO_BASE64_AVX2
  if (text.size() >= 44 && HasAvx2()) done = DecodeBase64Avx2(in, text.size(), output);
#endif
  return done + DecodeGroups(tables.bits, in + done, text.size() - done, output + done / 4 * 3);
}

std::string TMimeCoder::EncodeBlock(const unsigned char* source, int length) const {
  if (length <= 0) return {};
  const size_t groups = (static_cast<size_t>(length) + 2) / 3;
  std::string result(groups * 4, PadChar);
  size_t out = 0;
  for (int i = 0; i < length; i += 3) {
    const int left = length - i;
    const unsigned b0 = source[i];
    const unsigned b1 = left > 1 ? source[i + 1] : 0;
    const unsigned b2 = left > 2 ? source[i + 2] : 0;
    result[out] = Alphabet[b0 >> 2];
    result[out + 1] = Alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    if (left > 1) result[out + 2] = Alphabet[((b1 & 15) << 2) | (b2 >> 6)];
    if (left > 2) result[out + 3] = Alphabet[b2 & 63];
    out += 4;
  }
  return result;
}

// Lines longer than a classic 76-character line are decoded whole rather than
// refused: a mailer that writes long base64 lines must not lose its data.
int TMimeCoder::DecodeLine(std::string_view text, unsigned char* output) const {
  if (text.empty()) return 0;
  const size_t length = text.size();
  // Whole groups first, checked as they are decoded: one pass over the line.
  size_t i = DecodeGroups(*groupBits_, reinterpret_cast<const unsigned char*>(text.data()), length,
                          output);
  if (i + 4 <= length) return -1;  // a whole group with a character outside the alphabet
  size_t out = i / 4 * 3;
  if (i < length) {
    unsigned v[4] = {0, 0, 0, 0};
    for (size_t k = 0; i + k < length; ++k) {
      v[k] = DecodeTable[static_cast<unsigned char>(text[i + k])];
      if (v[k] == kNotInAlphabet) return -1;
    }
    output[out] = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
    output[out + 1] = static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2));
    output[out + 2] = static_cast<unsigned char>((v[2] << 6) | v[3]);
  }
  size_t counted = length;
  if (PadChar == '=') {
    while (counted > 0 && text[counted - 1] == '=') --counted;
  }
  int count = static_cast<int>(3 * (counted / 4));
  if (counted % 4 == 2) count += 1;
  if (counted % 4 == 3) count += 2;
  return count;
}

namespace {
unsigned HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return 0;
}
}  // namespace

unsigned char HexPairValue(char high, char low) {
  return static_cast<unsigned char>((HexDigitValue(high) * 16 + HexDigitValue(low)) & 0xFF);
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool IsHexEscape(std::string_view text, size_t at) {
  return at + 2 < text.size() && text[at] == '=' && IsHexDigit(text[at + 1]) &&
         IsHexDigit(text[at + 2]);
}

size_t DecodeQuotedPrintableInPlace(char* text, size_t size) {
  // Runs between escapes are moved whole; the text never grows, so what is
  // still to be read always lies at or after what has been written.
  size_t to = 0;
  size_t i = 0;
  while (i < size) {
    const char* eq = static_cast<const char*>(std::memchr(text + i, '=', size - i));
    const size_t run = eq ? static_cast<size_t>(eq - text) : size;
    if (to != i) std::memmove(text + to, text + i, run - i);
    to += run - i;
    i = run;
    if (i == size) break;
    if (i + 2 < size && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) {
      text[to++] = static_cast<char>(HexPairValue(text[i + 1], text[i + 2]));
      i += 3;
    } else {
      text[to++] = '=';
      ++i;
    }
  }
  return to;
}

namespace {

// The end (index of the closing "=") of the encoded word that starts at `start`,
// or npos when the fourth "?" is missing or not followed by "=".
size_t EncodedWordEnd(const std::string& text, size_t start) {
  int marks = 1;  // the "?" of "=?"
  for (size_t i = start + 2; i < text.size(); ++i) {
    if (text[i] != '?') continue;
    if (++marks == 4) {
      if (i + 1 < text.size() && text[i + 1] == '=') return i + 1;
      return std::string::npos;
    }
  }
  return std::string::npos;
}

std::string DecodeQ(const std::string& encoded) {
  std::string decoded;
  decoded.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '_') {
      // The Q form writes a blank as "_" so that the word holds none.
      decoded += ' ';
    } else if (IsHexEscape(encoded, i)) {
      decoded += static_cast<char>(HexPairValue(encoded[i + 1], encoded[i + 2]));
      i += 2;
    } else {
      // Anything else, a "=" that starts no escape included, stands for itself.
      decoded += c;
    }
  }
  return decoded;
}

std::string DecodeB(const TMimeCoder& coder, const std::string& encoded) {
  std::string buffer(3 * ((encoded.size() + 3) / 4) + 3, '\0');
  const int count = coder.DecodeLine(encoded, reinterpret_cast<unsigned char*>(buffer.data()));
  if (count <= 0) return {};
  buffer.resize(static_cast<size_t>(count));
  const size_t nul = buffer.find('\0');
  if (nul != std::string::npos) buffer.resize(nul);
  return buffer;
}

}  // namespace

std::string DecodeHeader(const std::string& line, const charset::FidoCharset* into) {
  std::string text = line.substr(0, kMaxHeaderLength);
  TMimeCoder coder;
  coder.Init(0);
  // Positions of "=?" that begin no complete word. Decoding only changes the
  // text from the word's own position on, and every such position lies before
  // it, so the marks stay valid.
  bool setAside[kMaxHeaderLength + 1] = {};
  for (;;) {
    size_t start = std::string::npos;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '=' && text[i + 1] == '?' && !setAside[i]) {
        start = i;
        break;
      }
    }
    if (start == std::string::npos) break;
    const size_t end = EncodedWordEnd(text, start);
    if (end == std::string::npos) {
      setAside[start] = true;
      continue;
    }
    // Inside holds exactly two "?": after the charset and after the letter.
    const std::string inside = text.substr(start + 2, end - 1 - (start + 2));
    const size_t firstMark = inside.find('?');
    const size_t secondMark = inside.find('?', firstMark + 1);
    std::string charset = inside.substr(0, firstMark);
    while (!charset.empty() && charset.front() == ' ') charset.erase(0, 1);
    while (!charset.empty() && charset.back() == ' ') charset.pop_back();
    charset.resize(std::min(charset.size(), kMaxCharsetLength));
    const char letter = AsciiUpper(inside[firstMark + 1]);
    const std::string encoded = inside.substr(secondMark + 1);

    std::string decoded = letter == 'Q' ? DecodeQ(encoded) : DecodeB(coder, encoded);
    if (into) {
      decoded = charset::ConvertUndeclared(charset, decoded, *into);
    } else if (const TXLT* table = FindTable(charset, true)) {
      decoded = TranslateIn(*table, decoded);
    }

    text.replace(start, end + 1 - start, decoded);
    if (text.size() > kMaxHeaderLength) text.resize(kMaxHeaderLength);
  }
  return text;
}
