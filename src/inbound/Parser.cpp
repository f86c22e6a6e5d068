// The Internet message parser: lines out of the message file, the six headers
// that matter, the summary block, and the body decoded into the work file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "charset/Charset.h"
#include "config/Config.h"
#include "config/Xlt.h"
#include "inbound/Inbound.h"
#include "log/Logger.h"
#include "platform/Clock.h"
#include "util/TextFunctions.h"

namespace {

// Read in large blocks: a big message costs few system calls. Lines are cut the
// same whatever the block size, a CR LF split between blocks included.
constexpr int32_t kBlockSize = 65536;
// A line is cut once it holds more than this many characters, so no line handed
// to ParseLine is longer than 151 and every per-line buffer stays small.
constexpr size_t kMaxLine = 150;
constexpr size_t kMaxFromName = 34;
constexpr size_t kMaxSubject = 71;
constexpr size_t kMaxDateText = 40;
constexpr size_t kMaxFidoDate = 19;
constexpr size_t kMaxCharsetName = 40;
// The coder's working buffer: longer base64 lines are decoded in slices of this
// many characters (a multiple of 4, so the groups stay whole).
constexpr size_t kDecodeSlice = 120;

// Netmail text gives two bytes a meaning: 0x01 starts a kludge line, which
// tossers and readers obey as control information (routing, flags), and NUL
// ends the text. Internet mail may hold either, so neither reaches the netmail
// as such: 0x01 becomes "@" and NUL a blank.
void DefuseControlBytes(char* bytes, size_t size) {
  // Eight bytes at a time and without a branch: decoded binary holds either
  // byte in every few words, where a test per word would mispredict.
  constexpr uint64_t kLows = 0x7F7F7F7F7F7F7F7Fu;
  constexpr uint64_t kOnes = 0x0101010101010101u;
  // The high bit of each byte of `word` that is zero, exactly (no borrow
  // from a neighbour).
  auto zeroBytes = [](uint64_t word) { return ~(((word & kLows) + kLows) | word | kLows); };
  size_t i = 0;
#ifdef __SSE2__
  // Sixteen at a time where the processor has the instructions (every x86-64).
  const __m128i nul = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  const __m128i toBlank = _mm_set1_epi8(0x20);
  const __m128i toAt = _mm_set1_epi8(0x3F);
  for (; i + 16 <= size; i += 16) {
    __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    text = _mm_add_epi8(text, _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(text, nul), toBlank),
                                           _mm_and_si128(_mm_cmpeq_epi8(text, one), toAt)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), text);
  }
#endif
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    const uint64_t nuls = zeroBytes(word) >> 7;
    const uint64_t ones = zeroBytes(word ^ kOnes) >> 7;
    // NUL + 0x20 is a blank, 0x01 + 0x3F is "@"; no byte carries into the next.
    word += nuls * 0x20 + ones * 0x3F;
    std::memcpy(bytes + i, &word, 8);
  }
  for (; i < size; ++i) {
    if (bytes[i] == '\x01') {
      bytes[i] = '@';
    } else if (bytes[i] == '\0') {
      bytes[i] = ' ';
    }
  }
}

// The first CR or LF in [from, end), or end; eight bytes a test.
const char* FindLineEnd(const char* from, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  for (; end - from >= 8; from += 8) {
    uint64_t word;
    std::memcpy(&word, from, 8);
    const uint64_t lf = word ^ ('\n' * kOnes);
    const uint64_t cr = word ^ ('\r' * kOnes);
    // Non-zero exactly when some byte of either is zero.
    if ((((lf - kOnes) & ~lf) | ((cr - kOnes) & ~cr)) & kHighs) break;
  }
  while (from < end && *from != '\n' && *from != '\r') ++from;
  return from;
}

void DefuseControlBytes(std::string& text) {
  DefuseControlBytes(text.data(), text.size());
}

void CutLongLine(InMessage& state) {
  std::string& line = state.Line;
  // The last blank at a 1-based position above 2; else position 2.
  size_t cut = 2;
  for (size_t i = line.size(); i > 2; --i) {
    if (line[i - 1] == ' ') {
      cut = i;
      break;
    }
  }
  std::string rest = line.substr(cut);
  line.resize(cut);
  ParseLine(state);
  state.Line = std::move(rest);
  state.LineIsRest = true;
}

std::string ValueFrom(const std::string& line, size_t position) {
  return line.size() >= position ? line.substr(position - 1) : std::string();
}

}  // namespace

SenderForm SplitSender(const std::string& value, std::string& name, std::string& address) {
  if (value.front() == '"') {
    size_t close = value.find('"', 1);
    if (close == std::string::npos) {
      name = value.substr(1);
      address.clear();
    } else {
      name = value.substr(1, close - 1);
      address = Trim(value.substr(close + 1));
    }
    StripAngles(address);
    return SenderForm::Quoted;
  }
  if (value.back() == ')') {
    size_t open = value.find('(');
    if (open == std::string::npos) {
      name.clear();
      address = Trim(value.substr(0, value.size() - 1));
    } else {
      name = open + 1 < value.size() ? value.substr(open + 1, value.size() - 1 - (open + 1)) : "";
      address = Trim(value.substr(0, open));
    }
    StripAngles(address);
    return SenderForm::Comment;
  }
  size_t angle = value.find('<');
  if (angle != std::string::npos) {
    name = Trim(value.substr(0, angle));
    address = Trim(value.substr(angle + 1));
    StripAngles(address);
    return SenderForm::Angle;
  }
  name = value;
  address = value;
  return SenderForm::Bare;
}

namespace {

void TakeFrom(InMessage& state, const std::string& value) {
  // An empty From says nothing about the sender; it must not wipe a name that
  // another header gave.
  if (value.empty()) return;
  std::string name, address;
  SenderForm form = SplitSender(value, name, address);
  state.FromName = name.substr(0, kMaxFromName);
  if (form == SenderForm::Bare) address = state.FromName;
  if (state.ReplyAddr.empty()) state.ReplyAddr = address;
}

void TakeReplyTo(InMessage& state, const std::string& value) {
  if (value.empty()) return;
  std::string name, address;
  SenderForm form = SplitSender(value, name, address);
  state.ReplyAddr = address;
  if (state.FromName.empty()) state.FromName = name.substr(0, kMaxFromName);
  if (form == SenderForm::Angle) state.FromName = Trim(state.FromName);
}

void WriteSummary(InMessage& state) {
  TextWriter& out = *state.WorkFile;
  const TUser& user = *state.User;
  if (!state.FromName.empty()) out.Write("@FROM: " + state.FromName);
  if (!state.ReplyAddr.empty()) {
    out.WriteLine(" <" + state.ReplyAddr + ">");
  } else {
    out.WriteLine(" <Address unknown>");
  }
  if (!state.DateText.empty()) out.WriteLine("@DATE: " + state.DateText);
  out.WriteLine("@TO: " + user.Name + "<" + user.EMail + ">");
  out.WriteLine("");
}

// The charset parameter in a piece of a Content-Type value, if it holds one.
void TakeCharsetParameter(InMessage& state, const std::string& text) {
  const std::string upper = UpperCase(text);
  size_t at = upper.find("CHARSET=");
  if (at == std::string::npos) return;
  at += 8;
  if (at < text.size() && text[at] == '"') ++at;
  size_t end = at;
  while (end < text.size() && text[end] != '"' && text[end] != ';' && text[end] != ' ' &&
         text[end] != '\t')
    ++end;
  state.DeclaredCharset = text.substr(at, std::min<size_t>(end - at, kMaxCharsetName));
}

// The subject of a user with a Charset: encoded words from their charsets,
// bare 8-bit text by the rule for undeclared text, into the user's set; cut
// between characters.
std::string SubjectInCharset(const std::string& line, const charset::FidoCharset& set) {
  std::string subject = line;
  if (subject.find("=?") != std::string::npos) {
    subject = DecodeHeader(subject, &set);
  } else if (!charset::IsAscii(subject)) {
    subject = charset::ConvertUndeclared("", subject, set);
  }
  DefuseControlBytes(subject);
  subject = Trim(ValueFrom(subject, 9));
  if (subject.size() > kMaxSubject) {
    size_t cut = kMaxSubject;
    if (set.Level == 4) {
      while (cut > 0 && (static_cast<unsigned char>(subject[cut]) & 0xC0) == 0x80) --cut;
    }
    subject.resize(cut);
  }
  return subject;
}

void ParseHeaderLine(InMessage& state) {
  std::string& line = state.Line;
  TUser& user = *state.User;
  if (user.FullInfo != 0) state.WorkFile->WriteLine(line);
  // The rest of a cut line is still the value of its header: a long Subject
  // must not smuggle in a Return-Receipt-To or a From of its own.
  if (state.LineIsRest) return;

  const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
  if (state.InContentType && continuation) {
    TakeCharsetParameter(state, line);
    return;
  }
  state.InContentType = false;

  size_t colon = line.find(':');
  const std::string name = colon == std::string::npos ? "" : UpperCase(line.substr(0, colon + 1));
  if (!continuation && colon != std::string::npos)
    NoteReceiptField(state.Receipt, line.substr(0, colon), ValueFrom(line, colon + 2));
  if (name == "CONTENT-TYPE:") {
    state.InContentType = true;
    TakeCharsetParameter(state, line.substr(name.size()));
  } else if (name == "CONTENT-TRANSFER-ENCODING:") {
    const std::string value = Trim(UpperCase(line.substr(name.size())));
    if (value == "BASE64") {
      state.Coding = BodyCoding::Base64;
    } else if (value == "QUOTED-PRINTABLE") {
      state.Coding = BodyCoding::QuotedPrintable;
    } else {
      state.Coding = BodyCoding::Plain;
    }
  } else if (name == "SUBJECT:" && user.Charset) {
    state.Subject = SubjectInCharset(line, *user.Charset);
  } else if (name == "SUBJECT:") {
    std::string subject = line;
    if (subject.find("=?") != std::string::npos) {
      subject = DecodeHeader(subject);
    } else if (user.Table) {
      subject = TranslateIn(*user.Table, subject);
    }
    // Decoded words and the table may both have made control bytes.
    DefuseControlBytes(subject);
    state.Subject = Trim(ValueFrom(subject, 9)).substr(0, kMaxSubject);
  } else if (name == "DATE:") {
    state.DateText = Trim(ValueFrom(line, 6)).substr(0, kMaxDateText);
  } else if (name == "REPLY-TO:") {
    TakeReplyTo(state, Trim(ValueFrom(line, 10)));
  } else if (name == "FROM:") {
    TakeFrom(state, TrimLeft(ValueFrom(line, 6)));
  }

  if (line.empty()) {
    state.InBody = true;
    if (user.FullInfo == 0) WriteSummary(state);
  }
}

void WriteQuotedPrintable(InMessage& state) {
  std::string& line = state.Line;
  TextWriter& out = *state.WorkFile;
  if (line.empty()) {
    out.WriteLine("");
    return;
  }
  bool softBreak = line.back() == '=';
  if (softBreak) line.pop_back();
  // Decoded where it lies: the line is done with once written. An "=" that
  // starts no escape ("=G1", "= 4") stands for itself, and so do the
  // characters after it: broken mail keeps its text.
  line.resize(DecodeQuotedPrintableInPlace(line.data(), line.size()));
  DefuseControlBytes(line);
  out.Write(line);
  if (!softBreak) out.Write("\r\n");
}

void WriteBase64(InMessage& state) {
  // The line is decoded where it lies unless characters were carried over
  // from the line before.
  std::string joined;
  std::string_view text = state.Line;
  if (!state.Carry.empty()) {
    joined = state.Carry + state.Line;
    text = joined;
  }
  const size_t extra = text.size() % 4;
  std::string carry(text.substr(text.size() - extra));
  text.remove_suffix(extra);
  state.Carry = std::move(carry);
  if (text.empty()) return;
  // At most 154 characters; decoded in slices the coder's buffer holds. One bad
  // character drops the whole line, as if it had been decoded in one piece.
  unsigned char output[3 * (kMaxLine + 4) / 4 + 3];
  size_t written = 0;
  for (size_t start = 0; start < text.size(); start += kDecodeSlice) {
    const std::string_view slice = text.substr(start, kDecodeSlice);
    int count = state.Coder.DecodeLine(slice, output + written);
    if (count < 0) return;
    // Inside the line a pad character decodes as 0 and its group counts whole;
    // only the end of the line is shortened by its padding.
    bool last = start + kDecodeSlice >= text.size();
    written += last ? static_cast<size_t>(count) : slice.size() / 4 * 3;
  }
  if (written > 0) {
    char* bytes = reinterpret_cast<char*>(output);
    DefuseControlBytes(bytes, written);
    state.WorkFile->Write(std::string_view(bytes, written));
  }
}

}  // namespace

void InitInMessage(InMessage& state, TUser& user, TextWriter& workFile) {
  state = InMessage{};
  state.User = &user;
  state.WorkFile = &workFile;
  state.Coder.Init(0);
}

void StripAngles(std::string& text) {
  if (!text.empty() && text.front() == '<') text.erase(0, 1);
  if (!text.empty() && text.back() == '>') text.pop_back();
}

void ParseLine(InMessage& state) {
  // Everything taken from the line (header values, the header copy, a plain
  // body) is then free of control bytes; decoded text is seen to where it is made.
  // A base64 line is left as it is: either byte, like its replacement, lies
  // outside the alphabet and drops the line all the same.
  if (!state.InBody || state.Coding != BodyCoding::Base64) DefuseControlBytes(state.Line);
  if (!state.InBody) {
    ParseHeaderLine(state);
  } else {
    switch (state.Coding) {
      case BodyCoding::Plain:
        state.WorkFile->WriteLine(state.Line);
        break;
      case BodyCoding::QuotedPrintable:
        WriteQuotedPrintable(state);
        break;
      case BodyCoding::Base64:
        WriteBase64(state);
        break;
    }
  }
  state.Line.clear();
  state.LineIsRest = false;
}

namespace {

// Nearly all of a base64 body is whole lines of sound groups: no character
// outside the alphabet, no pad, a length that is a multiple of 4 and no cut.
// Such a line decodes on its own exactly as ParseLine would decode it, with
// nothing carried into the next, so a run of them is decoded here straight
// from the block into `decoded` (room for 3/4 of a block and a group) and
// written with one call. Returns the first byte not taken: the start of a
// line ParseLine has to see, or of one whose end lies beyond this block.
int32_t TakeBase64Lines(const char* block, int32_t at, int32_t got, InMessage& state,
                        char* decoded) {
  size_t size = 0;
  size_t last = 0;  // the length of the line before
  while (at < got) {
    const char* start = block + at;
    // Lines mostly have the length of the one before. A line end there, with
    // all before it decoded as groups (no CR or LF is in the alphabet), is
    // that length found without a search for the line end.
    const char* end = start + last;
    const bool guessed =
        last != 0 && got - at > static_cast<int32_t>(last) && (*end == '\r' || *end == '\n');
    if (!guessed) end = FindLineEnd(start, block + got);
    const size_t length = static_cast<size_t>(end - start);
    if (end == block + got || length == 0 || length > kMaxLine || length % 4 != 0) break;
    int32_t next = at + static_cast<int32_t>(length) + 1;
    if (*end == '\r') {
      // Whether an LF follows shows only inside the block.
      if (next >= got) break;
      if (block[next] == '\n') ++next;
    }
    if (DecodeBase64Groups(std::string_view(start, length),
                           reinterpret_cast<unsigned char*>(decoded + size)) != length) {
      if (!guessed) break;
      last = 0;  // the guess went wrong: the line end is searched for
      continue;
    }
    size += length / 4 * 3;
    last = length;
    at = next;
  }
  if (size > 0) {
    DefuseControlBytes(decoded, size);
    state.WorkFile->Write(std::string_view(decoded, size));
  }
  return at;
}

}  // namespace

bool FeedMessage(TDosStream& source, InMessage& state) {
  const int64_t size = source.GetSize();
  if (size < 0) return false;
  // Not zeroed: only what Read fills is looked at. No larger than the file.
  const int32_t blockSize =
      static_cast<int32_t>(std::min<int64_t>(kBlockSize, std::max<int64_t>(size, 1)));
  std::unique_ptr<char[]> block(new char[static_cast<size_t>(blockSize)]);
  std::unique_ptr<char[]> decoded;
  int64_t done = 0;
  // A CR ends its line; whether an LF follows may only show in the next block,
  // so the line is handed on when the next byte is seen. A CR that is the last
  // byte of the file is dropped: the final call ends that line.
  bool pendingCr = false;
  while (done < size) {
    int32_t wanted = static_cast<int32_t>(size - done < blockSize ? size - done : blockSize);
    int32_t got = source.Read(block.get(), wanted);
    if (source.Error != 0) return false;
    if (got <= 0) break;  // the file shrank under us: what is there is the message
    done += got;
    for (int32_t i = 0; i < got; ++i) {
      if (!pendingCr && state.InBody && state.Coding == BodyCoding::Base64 && state.Line.empty() &&
          !state.LineIsRest && state.Carry.empty()) {
        if (!decoded) decoded.reset(new char[static_cast<size_t>(blockSize) / 4 * 3 + 4]);
        i = TakeBase64Lines(block.get(), i, got, state, decoded.get());
        if (i >= got) break;
      }
      char c = block[i];
      if (pendingCr) {
        pendingCr = false;
        ParseLine(state);
        if (c == '\n') continue;
      }
      if (c == '\n') {
        ParseLine(state);
      } else if (c == '\r') {
        pendingCr = true;
      } else {
        // The bytes up to the next line end go in as one run, cut exactly where
        // adding them one at a time would cut: once the line holds more than
        // kMaxLine characters.
        const int32_t end =
            static_cast<int32_t>(FindLineEnd(block.get() + i + 1, block.get() + got) - block.get());
        for (int32_t at = i; at < end;) {
          if (state.Line.size() > kMaxLine) CutLongLine(state);
          const size_t room = kMaxLine + 1 - state.Line.size();
          const size_t count = std::min(room, static_cast<size_t>(end - at));
          state.Line.append(block.get() + at, count);
          at += static_cast<int32_t>(count);
        }
        i = end - 1;
      }
    }
  }
  ParseLine(state);
  return true;
}

std::string NextDateWord(std::string& work, int keep) {
  size_t blank = work.find(' ');
  std::string word;
  if (blank == std::string::npos) {
    word = work;
    work.clear();
  } else {
    word = work.substr(0, blank);
    work.erase(0, blank + 1);
  }
  if (word.size() > 10) word.resize(10);
  if (keep == 2 && word.size() > 2) word = word.substr(word.size() - 2);
  return word;
}

std::string FidoDateFromHeader(const std::string& dateText) {
  std::string work = dateText;
  if (work.size() >= 4 && work[3] == ',') work.erase(0, 4);
  work = Trim(work);
  std::string day = NextDateWord(work, 0);
  std::string month = NextDateWord(work, 0);
  std::string year = NextDateWord(work, 2);
  std::string time = NextDateWord(work, 0);
  // Stored dates have two digits in every number ("01 Dec 98  09:05:07"); FidoNet
  // software reading "1 Dec 98  9:05:07" falls back to the time of tossing.
  if (day.size() == 1 && IsDigit(day[0])) day.insert(0, "0");
  std::string padded;
  size_t start = 0;
  for (;;) {
    size_t colon = time.find(':', start);
    std::string part = time.substr(start, colon == std::string::npos ? colon : colon - start);
    if (part.size() == 1 && IsDigit(part[0])) part.insert(0, "0");
    padded += part;
    if (colon == std::string::npos) break;
    padded += ':';
    start = colon + 1;
  }
  std::string result = day + " " + month + " " + year + "  " + padded;
  if (result.size() > kMaxFidoDate) result.resize(kMaxFidoDate);
  return result;
}

std::string FidoDateNow() {
  platform::LocalTime t = platform::Clk().Now();
  static const char* const kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::string month = (t.Month >= 1 && t.Month <= 12) ? std::string(kMonths + 3 * (t.Month - 1), 3)
                                                      : std::string("???");
  char text[40];
  std::snprintf(text, sizeof text, "%02d %s %02d  %02d:%02d:%02d", t.Day % 100, month.c_str(),
                t.Year % 100, t.Hour % 100, t.Minute % 100, t.Second % 100);
  return text;
}

uint32_t MsgIdSerial(const platform::LocalTime& t) {
  if (t.Year < 1980 || t.Year > 2099) return 0;
  return (static_cast<uint32_t>(t.Year - 1980) << 25) | (static_cast<uint32_t>(t.Month) << 21) |
         (static_cast<uint32_t>(t.Day) << 16) | (static_cast<uint32_t>(t.Hour) << 11) |
         (static_cast<uint32_t>(t.Minute) << 5) | (static_cast<uint32_t>(t.Second) / 2);
}
