// The MIME walker: boundaries on a stack, header blocks parsed as they end,
// leaf bodies decoded line by line and handed on in blocks.
#include "mime/MimeWalker.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "codec/TMimeCoder.h"

namespace mime {

namespace {

// Decoded bytes are handed on in blocks of about this size.
constexpr size_t kOutputBlock = 16 * 1024;
// Parameters beyond this many in one field are ignored.
constexpr size_t kMaxParams = 64;
// A run of blanks at the end of a quoted-printable piece is held back until the
// line is known to go on (trailing blanks are dropped); a longer run is text.
constexpr size_t kMaxHeldBlanks = 256;

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = Lower(c);
  return result;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Skips blanks and (nested) comments from `at`.
void SkipSpaceAndComments(std::string_view text, size_t& at) {
  while (at < text.size()) {
    if (IsSpace(text[at])) {
      ++at;
    } else if (text[at] == '(') {
      int depth = 0;
      while (at < text.size()) {
        char c = text[at++];
        if (c == '\\' && at < text.size()) {
          ++at;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          break;
        }
      }
    } else {
      break;
    }
  }
}

// A field name as RFC 5322 writes it: printable characters other than the
// colon, then the colon (no blank before it).
bool IsFieldLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 33 || c > 126) return false;
  }
  return true;
}

const std::array<int8_t, 256>& Base64Values() {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  return table;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsRawEncoding(const std::string& encoding) {
  return encoding.empty() || encoding == "7bit" || encoding == "8bit" || encoding == "binary";
}

// The names mailers give uuencode; none of them is registered, all are met.
bool IsUuencode(const std::string& encoding) {
  return encoding == "x-uuencode" || encoding == "x-uue" || encoding == "uuencode" ||
         encoding == "uue";
}

// A uuencoded line holds a length character and at most 84 more that count.
constexpr size_t kMaxUuLine = 128;

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (IsBlank(text.front()) || text.front() == '\f')) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\f')) text.remove_suffix(1);
  return text;
}

// "begin", the file's mode in octal and its name, one blank between them.
bool IsUuBeginLine(std::string_view line) {
  if (line.substr(0, 6) != "begin ") return false;
  size_t at = 6;
  while (at < line.size() && line[at] >= '0' && line[at] <= '7') ++at;
  return at > 6 && at < line.size() && line[at] == ' ';
}

const TMimeCoder& UuCoder() {
  static const TMimeCoder coder = [] {
    TMimeCoder c;
    c.Init(1);
    return c;
  }();
  return coder;
}

}  // namespace

std::string Entity::TypeParam(std::string_view name) const {
  for (const Param& p : TypeParams)
    if (p.Name == name) return p.Value;
  return std::string();
}

void ParseStructuredField(std::string_view value, std::string& token, std::vector<Param>& params) {
  token.clear();
  params.clear();
  size_t at = 0;
  SkipSpaceAndComments(value, at);
  size_t end = value.find(';', at);
  if (end == std::string_view::npos) end = value.size();
  std::string first;
  for (size_t i = at; i < end; ++i) {
    if (value[i] == '(') {
      size_t skip = i;
      SkipSpaceAndComments(value, skip);
      i = skip - 1;
      continue;
    }
    if (!IsSpace(value[i])) first += Lower(value[i]);
  }
  token = std::move(first);
  at = end;
  while (at < value.size() && params.size() < kMaxParams) {
    ++at;  // the ';'
    SkipSpaceAndComments(value, at);
    size_t nameEnd = at;
    while (nameEnd < value.size() && value[nameEnd] != '=' && value[nameEnd] != ';') ++nameEnd;
    std::string name = LowerCase(TrimSpace(value.substr(at, nameEnd - at)));
    at = nameEnd;
    if (at >= value.size() || value[at] == ';') continue;  // a name without a value
    ++at;                                                  // the '='
    SkipSpaceAndComments(value, at);
    std::string text;
    if (at < value.size() && value[at] == '"') {
      ++at;
      while (at < value.size() && value[at] != '"') {
        if (value[at] == '\\' && at + 1 < value.size()) ++at;
        text += value[at++];
      }
      if (at < value.size()) ++at;  // the closing quote
      while (at < value.size() && value[at] != ';') ++at;
    } else {
      size_t valueEnd = value.find(';', at);
      if (valueEnd == std::string_view::npos) valueEnd = value.size();
      text = std::string(TrimSpace(value.substr(at, valueEnd - at)));
      at = valueEnd;
    }
    if (!name.empty()) params.push_back({std::move(name), std::move(text)});
  }
}

MimeWalker::MimeWalker(MimeHandler& handler) : handler_(handler) {
  Entity top;
  top.StartsMessage = true;
  stack_.push_back(std::move(top));
}

void MimeWalker::Feed(std::string_view piece, bool endsLine) {
  if (finished_) return;
  const bool startsLine = atLineStart_;
  atLineStart_ = endsLine;
  if (skipLine_) {
    skipLine_ = !endsLine;
    return;
  }
  if (firstLine_) {
    firstLine_ = false;
    // A mailbox file's separator line ("From sender date") is no header, at
    // the top and at the start of a forwarded message (some mailers forward
    // the message as their mailbox holds it).
    if (startsLine && state_ == State::Headers && piece.substr(0, 5) == "From ") {
      skipLine_ = !endsLine;
      return;
    }
  }
  if (state_ == State::Headers) {
    HeaderLine(piece, startsLine, endsLine);
  } else {
    BodyLine(piece, startsLine, endsLine);
  }
}

void MimeWalker::Finish(bool lastLineEnded) {
  if (finished_) return;
  finished_ = true;
  closingAtEnd_ = true;
  finalLineEnd_ = lastLineEnded;
  CloseDownTo(0);
}

void MimeWalker::HeaderLine(std::string_view line, bool startsLine, bool endsLine) {
  if (!startsLine) {
    KeepFieldText(line);
    return;
  }
  if (line.empty()) {
    EndField();
    EndHeaders();
    return;
  }
  if (IsBlank(line.front())) {
    // Unfolding: the line break goes, the blank stays.
    KeepFieldText(line);
    return;
  }
  EndField();
  if (!IsFieldLine(line)) {
    // No empty line before the body: this line is its first.
    ++defects_;
    EndHeaders();
    BodyLine(line, startsLine, endsLine);
    return;
  }
  // A field is taken only with its whole name.
  if (headerBytes_ + line.find(':') + 1 > kMaxHeaderBlock) {
    if (!blockCut_) ++defects_;
    blockCut_ = true;
    return;
  }
  field_.clear();
  fieldIsHeader_ = true;
  KeepFieldText(line);
}

void MimeWalker::KeepFieldText(std::string_view text) {
  if (!fieldIsHeader_) return;
  // What is cut off a field costs nothing: the fields after it still count.
  const size_t room = std::min(kMaxField - field_.size(), kMaxHeaderBlock - headerBytes_);
  text = text.substr(0, room);
  field_.append(text);
  headerBytes_ += text.size();
}

void MimeWalker::EndField() {
  if (!fieldIsHeader_) return;
  fieldIsHeader_ = false;
  size_t colon = field_.find(':');
  if (colon == std::string::npos) {  // a name longer than a field may be
    field_.clear();
    return;
  }
  std::string_view name = std::string_view(field_).substr(0, colon);
  std::string_view value = std::string_view(field_).substr(colon + 1);
  std::string lower = LowerCase(name);
  // The first of a repeated field counts, as in common mail readers.
  if (lower == "content-type") {
    if (contentType_.empty()) contentType_ = std::string(TrimSpace(value));
  } else if (lower == "content-transfer-encoding") {
    if (contentEncoding_.empty()) contentEncoding_ = std::string(TrimSpace(value));
  } else if (lower == "content-disposition") {
    if (contentDisposition_.empty()) contentDisposition_ = std::string(TrimSpace(value));
  } else if (lower == "content-id") {
    if (contentId_.empty()) contentId_ = std::string(TrimSpace(value));
  }
  if (stack_.back().StartsMessage) handler_.OnField(stack_.back(), name, value);
  field_.clear();
}

void MimeWalker::EndHeaders() {
  Entity& e = stack_.back();
  std::string token;
  ParseStructuredField(contentType_, token, e.TypeParams);
  size_t slash = token.find('/');
  if (contentType_.empty() || slash == std::string::npos || slash == 0 ||
      slash + 1 == token.size()) {
    if (!contentType_.empty()) ++defects_;
    if (digestChild_) {
      e.Type = "message";
      e.Subtype = "rfc822";
    } else {
      e.Type = "text";
      e.Subtype = "plain";
    }
    if (contentType_.empty() || slash == std::string::npos) e.TypeParams.clear();
  } else {
    e.Type = token.substr(0, slash);
    e.Subtype = token.substr(slash + 1);
  }
  std::vector<Param> ignored;
  ParseStructuredField(contentEncoding_, e.Encoding, ignored);
  ParseStructuredField(contentDisposition_, e.Disposition, e.DispositionParams);
  e.ContentId = contentId_;
  e.TypeField = contentType_;
  e.DispositionField = contentDisposition_;
  contentType_.clear();
  contentEncoding_.clear();
  contentDisposition_.clear();
  contentId_.clear();
  headerBytes_ = 0;
  blockCut_ = false;
  digestChild_ = false;

  e.Kind = EntityKind::Leaf;
  if (e.Type == "multipart") {
    e.Boundary = e.TypeParam("boundary");
    if (!e.Boundary.empty()) {
      e.Kind = EntityKind::Multipart;
    } else {
      // Without a boundary nothing can be split: the body is shown as text.
      ++defects_;
      e.Type = "text";
      e.Subtype = "plain";
    }
  } else if (e.Type == "message" && (e.Subtype == "rfc822" || e.Subtype == "global") &&
             IsRawEncoding(e.Encoding)) {
    e.Kind = EntityKind::Message;
  }
  if (e.Kind != EntityKind::Leaf && e.Depth >= kMaxDepth) {
    ++defects_;
    e.Kind = EntityKind::Leaf;
    e.Opaque = true;
  }
  if (e.Kind == EntityKind::Leaf && !IsRawEncoding(e.Encoding) && e.Encoding != "base64" &&
      e.Encoding != "quoted-printable" && !IsUuencode(e.Encoding))
    ++defects_;

  state_ = State::Body;
  pendingLineEnd_ = false;
  base64Bits_ = 0;
  base64Count_ = 0;
  qpLine_.clear();
  uuPhase_ = UuPhase::Before;
  uuRaw_ = false;
  uuOpen_ = false;
  uuLine_.clear();
  uuHeld_.clear();
  out_.clear();
  handler_.OnEntityStart(stack_);
  if (e.Kind == EntityKind::Message) {
    Entity child;
    child.Depth = e.Depth + 1;
    child.StartsMessage = true;
    stack_.push_back(std::move(child));
    state_ = State::Headers;
    firstLine_ = true;
  }
}

void MimeWalker::BodyLine(std::string_view piece, bool startsLine, bool endsLine) {
  if (startsLine && endsLine && piece.size() >= 2 && piece[0] == '-' && piece[1] == '-' &&
      TryBoundary(piece))
    return;
  Entity& top = stack_.back();
  switch (top.Kind) {
    case EntityKind::Multipart:
      if (!top.SawBoundary && !top.Closed) {
        std::string line(piece);
        if (endsLine) line += "\r\n";
        handler_.OnPreamble(stack_, line);
      }
      // After the closing delimiter: the epilogue, which no reader shows.
      break;
    case EntityKind::Message:
      // Its message has ended inside it (a closed multipart's epilogue).
      break;
    case EntityKind::Leaf:
      LeafLine(piece, startsLine, endsLine);
      break;
  }
}

bool MimeWalker::TryBoundary(std::string_view line) {
  for (size_t i = stack_.size(); i-- > 0;) {
    const Entity& m = stack_[i];
    if (m.Kind != EntityKind::Multipart) continue;
    const std::string& b = m.Boundary;
    if (line.size() < 2 + b.size() || line.compare(2, b.size(), b) != 0) continue;
    std::string_view rest = line.substr(2 + b.size());
    bool closing = rest.size() >= 2 && rest[0] == '-' && rest[1] == '-';
    if (closing) rest.remove_prefix(2);
    bool blanks = true;
    for (char c : rest) blanks = blanks && IsBlank(c);
    if (!blanks) continue;

    // Parts still open inside this multipart end here, cut off.
    CloseDownTo(i + 1);
    Entity& multipart = stack_[i];
    state_ = State::Body;
    if (multipart.Closed) return true;  // a delimiter in the epilogue
    if (closing) {
      if (!multipart.SawBoundary) ++defects_;
      multipart.Closed = true;
      return true;
    }
    multipart.SawBoundary = true;
    ++multipart.Children;
    StartChild();
    return true;
  }
  return false;
}

void MimeWalker::StartChild() {
  const Entity& parent = stack_.back();
  Entity child;
  child.Depth = parent.Depth + 1;
  digestChild_ = parent.Is("multipart", "digest");
  stack_.push_back(std::move(child));
  state_ = State::Headers;
  firstLine_ = false;
  field_.clear();
  fieldIsHeader_ = false;
  headerBytes_ = 0;
  blockCut_ = false;
}

void MimeWalker::CloseDownTo(size_t size) {
  while (stack_.size() > size) {
    if (state_ == State::Headers) {
      // Cut off inside its header block: the part is what it has so far.
      EndField();
      EndHeaders();
      continue;
    }
    CloseTop();
  }
}

void MimeWalker::CloseTop() {
  Entity& e = stack_.back();
  if (e.Kind == EntityKind::Leaf) {
    if (e.Encoding == "base64" && !e.Opaque) {
      FlushBase64(true);
    } else if (e.Encoding == "quoted-printable" && !e.Opaque && !qpLine_.empty()) {
      // A piece of a line whose end never came.
      LeafLine(std::string_view(), false, true);
    } else if (IsUuencode(e.Encoding) && !e.Opaque) {
      UuClose();
    }
    // The line end before a boundary belongs to the boundary; a body that
    // runs to the end of the data keeps its last one.
    if (pendingLineEnd_ && closingAtEnd_ && finalLineEnd_) out_ += "\r\n";
    pendingLineEnd_ = false;
    FlushOutput();
  } else if (e.Kind == EntityKind::Multipart && !e.Closed) {
    ++defects_;
  }
  handler_.OnEntityEnd(stack_);
  stack_.pop_back();
  state_ = State::Body;
}

void MimeWalker::LeafLine(std::string_view piece, bool startsLine, bool endsLine) {
  const Entity& e = stack_.back();
  const std::string& encoding = e.Opaque ? std::string() : e.Encoding;
  if (encoding == "base64") {
    const auto& values = Base64Values();
    // Whole groups go straight into the output; the bits of an unfinished
    // group wait for the next line.
    const size_t start = out_.size();
    out_.resize(start + (piece.size() / 4 + 1) * 3);
    char* to = out_.data() + start;
    for (size_t at = 0; at < piece.size();) {
      if (base64Count_ == 0) {
        // Between groups, a run of sound groups is decoded a group at a time.
        const size_t taken =
            DecodeBase64Groups(piece.substr(at), reinterpret_cast<unsigned char*>(to));
        to += taken / 4 * 3;
        at += taken;
        if (at == piece.size()) break;
      }
      const char c = piece[at++];
      const int v = values[static_cast<unsigned char>(c)];
      if (v < 0) {
        // Padding ends a group; a block sent after it (two encoded files
        // run together) is decoded as well. Other characters are skipped.
        if (c == '=' && base64Count_ >= 2) {
          const uint32_t bits = base64Bits_ << (6 * (4 - base64Count_));
          *to++ = static_cast<char>(bits >> 16);
          if (base64Count_ == 3) *to++ = static_cast<char>((bits >> 8) & 0xFF);
        }
        if (c == '=') {
          base64Count_ = 0;
          base64Bits_ = 0;
        }
        continue;
      }
      base64Bits_ = (base64Bits_ << 6) | static_cast<uint32_t>(v);
      if (++base64Count_ == 4) {
        *to++ = static_cast<char>(base64Bits_ >> 16);
        *to++ = static_cast<char>((base64Bits_ >> 8) & 0xFF);
        *to++ = static_cast<char>(base64Bits_ & 0xFF);
        base64Bits_ = 0;
        base64Count_ = 0;
      }
    }
    out_.resize(static_cast<size_t>(to - out_.data()));
    if (out_.size() >= kOutputBlock) FlushOutput();
    return;
  }
  if (IsUuencode(encoding)) {
    UuLine(piece, startsLine, endsLine);
    return;
  }
  if (encoding != "quoted-printable") {
    RawLine(piece, startsLine, endsLine);
    return;
  }
  if (startsLine && pendingLineEnd_) {
    Emit("\r\n");
    pendingLineEnd_ = false;
  }

  // Quoted-printable: escapes and the final "=" may be split between pieces,
  // so the end of a piece is held back until the next one shows how it goes on.
  std::string_view text = piece;
  if (!qpLine_.empty()) {
    qpJoined_.assign(qpLine_);
    qpJoined_.append(piece);
    text = qpJoined_;
  }
  qpLine_.clear();
  size_t keep = text.size();
  bool softBreak = false;
  if (endsLine) {
    while (keep > 0 && IsBlank(text[keep - 1])) --keep;
    if (keep > 0 && text[keep - 1] == '=') {
      softBreak = true;
      --keep;
    }
  } else {
    size_t blanks = keep;
    while (blanks > 0 && IsBlank(text[blanks - 1])) --blanks;
    if (keep - blanks <= kMaxHeldBlanks) keep = blanks;
    if (keep > 0) {
      size_t eq = text.rfind('=', keep - 1);
      if (eq != std::string_view::npos && keep - eq <= 2) keep = eq;
    }
    qpLine_.assign(text.substr(keep));
  }
  // Straight into the output, a run up to the next "=" at a time.
  size_t i = 0;
  while (i < keep) {
    const char* eq = static_cast<const char*>(std::memchr(text.data() + i, '=', keep - i));
    const size_t run = eq ? static_cast<size_t>(eq - text.data()) : keep;
    out_.append(text.data() + i, run - i);
    i = run;
    if (i == keep) break;
    // "=" and two hexadecimal digits is an escape; anything else after "="
    // stands for itself, so broken mail keeps its text.
    if (i + 2 < keep) {
      int high = HexValue(text[i + 1]);
      int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out_ += static_cast<char>(high * 16 + low);
        i += 3;
        continue;
      }
    }
    out_ += '=';
    ++i;
  }
  if (out_.size() >= kOutputBlock) FlushOutput();
  if (endsLine && !softBreak) pendingLineEnd_ = true;
}

void MimeWalker::RawLine(std::string_view piece, bool startsLine, bool endsLine) {
  if (startsLine && pendingLineEnd_) {
    Emit("\r\n");
    pendingLineEnd_ = false;
  }
  Emit(piece);
  if (endsLine) pendingLineEnd_ = true;
}

// Uuencode as mailers send it: any lines, then "begin <mode> <name>", lines
// of a length character and groups of four, then "end". Only the bytes
// between "begin" and "end" are the file. A body without a "begin" line is
// passed on as it stands, so nothing of it is lost.
void MimeWalker::UuLine(std::string_view piece, bool startsLine, bool endsLine) {
  if (uuRaw_) {
    RawLine(piece, startsLine, endsLine);
    return;
  }
  if (startsLine) uuLine_.clear();
  uuLine_.append(piece.substr(0, kMaxUuLine - std::min(uuLine_.size(), kMaxUuLine)));
  uuOpen_ = !endsLine;
  if (uuPhase_ == UuPhase::Before) {
    uuHeld_.append(piece);
    if (endsLine) uuHeld_ += '\n';
  }
  if (endsLine) UuEndLine();
  if (uuPhase_ == UuPhase::Before && uuHeld_.size() > kMaxUuPreamble) UuGiveUp();
}

void MimeWalker::UuEndLine() {
  const std::string_view line = uuLine_;
  switch (uuPhase_) {
    case UuPhase::Before:
      if (IsUuBeginLine(line)) {
        uuPhase_ = UuPhase::Inside;
        uuHeld_.clear();
      }
      break;
    case UuPhase::Inside: {
      if (TrimBlanks(line) == "end") {
        uuPhase_ = UuPhase::After;
        break;
      }
      if (line.empty()) break;
      const size_t count = static_cast<size_t>((static_cast<unsigned char>(line[0]) - 0x20) & 0x3F);
      if (count == 0) break;
      // Encoders that write a blank for a zero value lose the blanks at the
      // end of a line in transit; "`" stands for them again.
      const size_t wanted = (count + 2) / 3 * 4;
      char groups[(kMaxUuLine + 3) / 4 * 4];
      const std::string_view given = line.substr(1, wanted);
      std::memcpy(groups, given.data(), given.size());
      std::memset(groups + given.size(), '`', wanted - given.size());
      unsigned char bytes[(kMaxUuLine + 3) / 4 * 3];
      if (UuCoder().DecodeLine(std::string_view(groups, wanted), bytes) < 0) {
        ++defects_;  // a line with characters outside the alphabet is left out
        break;
      }
      Emit(std::string_view(reinterpret_cast<const char*>(bytes), count));
      break;
    }
    case UuPhase::After:
      break;
  }
  uuLine_.clear();
}

void MimeWalker::UuGiveUp() {
  ++defects_;
  uuRaw_ = true;
  std::string held = std::move(uuHeld_);
  uuHeld_.clear();
  size_t start = 0;
  while (start < held.size()) {
    size_t end = held.find('\n', start);
    const bool ended = end != std::string::npos;
    if (!ended) end = held.size();
    RawLine(std::string_view(held).substr(start, end - start), true, ended);
    start = end + 1;
  }
}

void MimeWalker::UuClose() {
  if (uuRaw_) return;
  if (uuOpen_) UuEndLine();
  uuOpen_ = false;
  if (uuPhase_ == UuPhase::Before) {
    if (!uuHeld_.empty()) UuGiveUp();
  } else if (uuPhase_ == UuPhase::Inside) {
    ++defects_;  // no "end": the bytes decoded so far are kept
  }
}

void MimeWalker::FlushBase64(bool final) {
  const int n = base64Count_;
  base64Count_ = 0;
  uint32_t bits = base64Bits_;
  base64Bits_ = 0;
  if (n < 2) {
    // One character alone carries no whole byte.
    if (final && n == 1) ++defects_;
    return;
  }
  if (final) ++defects_;  // a truncated block: its whole bytes are kept
  bits <<= 6 * (4 - n);
  const char bytes[3] = {static_cast<char>(bits >> 16), static_cast<char>((bits >> 8) & 0xFF),
                         static_cast<char>(bits & 0xFF)};
  Emit(std::string_view(bytes, static_cast<size_t>(n - 1)));
}

void MimeWalker::Emit(std::string_view bytes) {
  out_.append(bytes);
  if (out_.size() >= kOutputBlock) FlushOutput();
}

void MimeWalker::FlushOutput() {
  if (out_.empty()) return;
  handler_.OnData(stack_, out_);
  out_.clear();
}

}  // namespace mime
