// The MIME reading of an Internet message: the walker's events become the
// netmail text (the message's text, converted into the user's Charset) and the
// attachments, handed one by one to the saver that writes them.
//
// The text parts are spooled, undecoded by charset, into a work file as they
// come: which of them is the message's text is only known at its end (a plain
// part anywhere wins over HTML, and in multipart/alternative one alternative
// stands for the others). Then the netmail text is assembled from the spool:
// the summary, the text, any further text parts and forwarded messages, and
// the list of attachments. Memory stays bounded: bodies only pass through.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "charset/Charset.h"
#include "config/Config.h"
#include "config/Xlt.h"
#include "inbound/AttachmentSaver.h"
#include "inbound/Inbound.h"
#include "log/Logger.h"
#include "mime/Flowed.h"
#include "mime/HeaderWords.h"
#include "mime/HtmlToText.h"
#include "mime/Mailbox.h"
#include "mime/MimeWalker.h"
#include "platform/FileApi.h"
#include "platform/Platform.h"
#include "util/TextFunctions.h"

const char* const kMimeSpoolName = "KESTRO.TX$";

namespace {

const char* const kSpoolFileName = kMimeSpoolName;
// Read in large blocks, as the other parser does; lines longer than a piece
// reach the walker in pieces.
constexpr int32_t kBlockSize = 65536;
constexpr size_t kMaxPiece = 8192;
constexpr size_t kSpoolBuffer = 65536;
// Text up to this size stays in memory; only more goes to the spool file, so
// common mail costs no extra file.
constexpr size_t kSpoolInMemory = 256 * 1024;
// Text parts beyond this many are handled as attachments.
constexpr size_t kMaxSegments = 4096;
// Attachments beyond this many are counted, not listed one by one.
constexpr size_t kMaxListed = 1000;
constexpr size_t kMaxFromName = 34;
constexpr size_t kMaxSubject = 71;
constexpr size_t kMaxDateText = 40;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Netmail text gives 0x01 (a kludge line) and NUL (the end of the text) a
// meaning of their own; neither may come from mail.
void DefuseControlBytes(std::string& text) {
  for (char& c : text) {
    if (c == '\x01') {
      c = '@';
    } else if (c == '\0') {
      c = ' ';
    }
  }
}

// Any line end of the decoded text (CR LF, LF, CR) as CR LF, across pieces.
class LineEnds {
 public:
  void Put(std::string_view in, std::string& out) {
    for (char c : in) {
      if (cr_) {
        cr_ = false;
        out += "\r\n";
        if (c == '\n') continue;
      }
      if (c == '\r') {
        cr_ = true;
      } else if (c == '\n') {
        out += "\r\n";
      } else {
        out += c;
      }
    }
  }
  void Finish(std::string& out) {
    if (cr_) out += "\r\n";
    cr_ = false;
  }

 private:
  bool cr_ = false;
};

// Whether a stream of bytes, seen in pieces, is all well-formed UTF-8.
class Utf8Check {
 public:
  void Put(std::string_view bytes) {
    if (!valid_) return;
    held_.append(bytes);
    size_t keep = 0;
    // An incomplete sequence at the end waits for the next piece.
    for (size_t back = 1; back <= 3 && back <= held_.size(); ++back) {
      unsigned char c = static_cast<unsigned char>(held_[held_.size() - back]);
      if ((c & 0xC0) == 0x80) continue;
      size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (need > back) keep = back;
      break;
    }
    valid_ = charset::IsValidUtf8(std::string_view(held_).substr(0, held_.size() - keep));
    held_.erase(0, held_.size() - keep);
  }
  bool Valid() const { return valid_ && held_.empty(); }

 private:
  bool valid_ = true;
  std::string held_;
};

// Converters kept for the whole run, one per use and pair of sets. Opening
// one loads the system's conversion module, and closing the last unloads it
// again: a converter per message would cost more than the conversion itself.
enum class ConverterUse { ToUtf8, ToUser, Heading };

charset::Converter* CachedConverter(ConverterUse use, const std::string& from,
                                    const charset::FidoCharset& to) {
  struct Entry {
    ConverterUse Use;
    std::string From;
    const charset::FidoCharset* To;
    std::unique_ptr<charset::Converter> Converter;
  };
  static std::vector<Entry> cache;
  constexpr size_t kMaxCached = 64;
  for (Entry& e : cache)
    if (e.Use == use && e.To == &to && e.From == from) return e.Converter.get();
  auto converter = charset::Converter::FromMime(from, to);
  if (!converter) return nullptr;
  if (cache.size() >= kMaxCached) cache.erase(cache.begin());
  cache.push_back({use, from, &to, std::move(converter)});
  return cache.back().Converter.get();
}

// The longest start of `text` of at most `limit` bytes that ends between
// characters (UTF-8 text is never cut inside a character).
std::string CutText(const std::string& text, size_t limit, bool utf8) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  if (utf8)
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// UTF-8 text made here (names, headings) in the user's character set.
std::string ToUserText(const TUser& user, const std::string& utf8) {
  std::string out;
  if (!user.Charset) {
    out = utf8;
  } else {
    charset::Converter* converter = CachedConverter(ConverterUse::Heading, "utf-8", *user.Charset);
    out = converter ? charset::ConvertAll(*converter, utf8) : utf8;
  }
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32) c = c == '\0' || c == '\x01' ? '@' : ' ';
  return out;
}

enum class SegmentKind {
  Plain,    // a text/plain part as decoded: bytes in Charset
  Html,     // a text/html part as decoded
  Literal,  // UTF-8 text made here: a forwarded message's heading
};

struct Segment {
  SegmentKind Kind = SegmentKind::Plain;
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string Charset;  // declared, lower case; empty when none
  bool Flowed = false;
  bool DelSp = false;
  bool Eligible = false;  // may be the message's text: not inside a forwarded message
  bool Covered = false;   // another alternative stands for it
  bool Preamble = false;
  bool ValidUtf8 = true;
};

enum class Role { None, Text, Attachment };

struct Frame {
  bool Alternative = false;
  bool Related = false;
  bool InForward = false;        // inside a message/rfc822 part
  bool RelatedNonStart = false;  // below a part of multipart/related other than its first
  int Children = 0;
  std::vector<size_t> ChildStarts;  // alternative: first segment of each child
  size_t Preamble = SIZE_MAX;
  Role LeafRole = Role::None;
};

class NetmailText : public mime::MimeHandler {
 public:
  NetmailText(InMessage& state, TUser& user, AttachmentSaver& attachments)
      : state_(state), user_(user), attachments_(attachments) {}

  /// The first failure of the spool file, 0 when none.
  int32_t SpoolError() const { return spoolError_; }

  void OnField(const mime::Entity& entity, std::string_view name, std::string_view value) override {
    const std::string lower = Lower(name);
    if (entity.Depth == 0) {
      TopField(lower, name, value);
    } else if (lower == "from" || lower == "date" || lower == "subject") {
      // The heading of a forwarded message: the first of each.
      std::string& slot = lower == "from" ? fwdFrom_ : lower == "date" ? fwdDate_ : fwdSubject_;
      if (slot.empty()) slot = Trim(std::string(value)).substr(0, 1024);
    }
  }

  void OnEntityStart(const std::vector<mime::Entity>& stack) override {
    const mime::Entity& e = stack.back();
    Frame f;
    if (!frames_.empty()) {
      Frame& parent = frames_.back();
      const mime::Entity& parentEntity = stack[stack.size() - 2];
      f.InForward = parent.InForward || parentEntity.Kind == mime::EntityKind::Message;
      if (parentEntity.Kind == mime::EntityKind::Multipart) {
        ++parent.Children;
        if (parent.Preamble != SIZE_MAX) segments_[parent.Preamble].Covered = true;
        if (parent.Alternative) parent.ChildStarts.push_back(segments_.size());
        f.RelatedNonStart = parent.RelatedNonStart || (parent.Related && parent.Children > 1);
      } else {
        f.RelatedNonStart = parent.RelatedNonStart;
      }
    }
    if (e.StartsMessage && e.Depth > 0) ForwardHeading();
    if (e.Kind == mime::EntityKind::Multipart) {
      f.Alternative = e.Subtype == "alternative";
      f.Related = e.Subtype == "related";
    } else if (e.Kind == mime::EntityKind::Leaf) {
      const bool textual = e.Type == "text" && (e.Subtype == "plain" || e.Subtype == "html") &&
                           !e.IsAttachmentDisposition() && !e.Opaque && !f.RelatedNonStart &&
                           segments_.size() < kMaxSegments;
      if (textual) {
        f.LeafRole = Role::Text;
        Segment s;
        s.Kind = e.Subtype == "html" ? SegmentKind::Html : SegmentKind::Plain;
        s.Charset = Lower(Trim(e.TypeParam("charset")));
        s.Flowed = s.Kind == SegmentKind::Plain && Lower(e.TypeParam("format")) == "flowed";
        s.DelSp = Lower(e.TypeParam("delsp")) == "yes";
        s.Eligible = !f.InForward;
        StartSegment(std::move(s));
      } else {
        f.LeafRole = Role::Attachment;
        attachments_.Begin(e);
      }
    }
    frames_.push_back(std::move(f));
  }

  void OnData(const std::vector<mime::Entity>& /*stack*/, std::string_view bytes) override {
    Frame& f = frames_.back();
    if (f.LeafRole == Role::Text) {
      SpoolWrite(bytes);
      utf8_.Put(bytes);
    } else if (f.LeafRole == Role::Attachment) {
      attachments_.Write(bytes);
    }
  }

  void OnPreamble(const std::vector<mime::Entity>& /*stack*/, std::string_view bytes) override {
    Frame& f = frames_.back();
    if (f.Preamble == SIZE_MAX) {
      if (segments_.size() >= kMaxSegments) return;
      Segment s;
      s.Preamble = true;
      s.Eligible = !f.InForward;
      f.Preamble = segments_.size();
      StartSegment(std::move(s));
    }
    if (open_ != f.Preamble) return;  // only the lines before the first part
    SpoolWrite(bytes);
    utf8_.Put(bytes);
  }

  void OnEntityEnd(const std::vector<mime::Entity>& stack) override {
    Frame& f = frames_.back();
    const mime::Entity& e = stack.back();
    if (f.LeafRole == Role::Text || (f.Preamble != SIZE_MAX && open_ == f.Preamble)) EndSegment();
    if (f.LeafRole == Role::Attachment) EndAttachment();
    if (e.Kind == mime::EntityKind::Multipart && f.Alternative) ChooseAlternative(f);
    frames_.pop_back();
  }

  /// After the walk: the netmail text into the work file.
  bool Assemble(std::string& chrs) {
    if (open_ != SIZE_MAX) EndSegment();
    if (spool_) SpoolFlush();
    if (spoolError_ != 0) return false;
    TextWriter& out = *state_.WorkFile;
    if (user_.FullInfo != 0) {
      WriteConverted(fullHeader_, SegmentKind::Plain, "", out);
      out.WriteLine("");
    } else {
      WriteSummary(out);
    }
    // The message's text: the first plain part, else the first HTML part.
    size_t body = SIZE_MAX;
    for (SegmentKind kind : {SegmentKind::Plain, SegmentKind::Html}) {
      for (size_t i = 0; i < segments_.size() && body == SIZE_MAX; ++i) {
        const Segment& s = segments_[i];
        if (s.Kind == kind && s.Eligible && !s.Covered && !s.Preamble) body = i;
      }
    }
    // A multipart whose boundary never came: its lines are the text.
    for (size_t i = 0; i < segments_.size() && body == SIZE_MAX; ++i)
      if (segments_[i].Preamble && !segments_[i].Covered) body = i;
    if (body != SIZE_MAX) WriteSegment(segments_[body], out);
    bool afterHeading = false;
    for (size_t i = 0; i < segments_.size(); ++i) {
      const Segment& s = segments_[i];
      if (i == body || s.Covered || s.Length == 0) continue;
      if (s.Kind == SegmentKind::Literal) {
        WriteSegment(s, out);
        afterHeading = true;
        continue;
      }
      if (s.Preamble && body != SIZE_MAX) continue;
      if (!afterHeading) out.Write("\r\n=== Next part ===\r\n\r\n");
      afterHeading = false;
      WriteSegment(s, out);
    }
    WriteListing(out);
    if (user_.Charset) chrs = charset::ChrsKludge(*user_.Charset).substr(6);
    return true;
  }

  void RemoveSpool() {
    if (!spool_) return;
    spool_.reset();
    RemoveFile(kSpoolFileName);
  }

 private:
  void TopField(const std::string& lower, std::string_view name, std::string_view value) {
    if (user_.FullInfo != 0 && fullHeader_.size() < mime::MimeWalker::kMaxHeaderBlock) {
      fullHeader_.append(name);
      fullHeader_ += ':';
      fullHeader_.append(value);
      fullHeader_ += '\n';
    }
    const std::string text(value);
    NoteReceiptField(state_.Receipt, lower, text);
    if (lower == "subject") {
      TakeSubject(text);
    } else if (lower == "date") {
      state_.DateText = Trim(text).substr(0, kMaxDateText);
      DefuseControlBytes(state_.DateText);
    } else if (lower == "from") {
      TakeSender(TrimLeft(text), false);
    } else if (lower == "reply-to") {
      TakeSender(Trim(text), true);
    }
  }

  void TakeSubject(const std::string& value) {
    std::string subject;
    if (user_.Charset) {
      subject = ToUserText(user_, mime::DecodeWords(Trim(value)));
    } else {
      // Without a Charset the table does the work, as on the line-by-line path.
      std::string line = "Subject:" + value;
      if (line.find("=?") != std::string::npos) {
        line = DecodeHeader(line);
      } else if (user_.Table) {
        line = TranslateIn(*user_.Table, line);
      }
      DefuseControlBytes(line);
      subject = line.size() >= 9 ? line.substr(8) : std::string();
      for (char& c : subject)
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    }
    state_.Subject = CutText(Trim(subject), kMaxSubject, IsUtf8User());
  }

  void TakeSender(const std::string& value, bool replyTo) {
    if (value.empty()) return;
    // The first From counts, as mail programs show it; a second one is a
    // known trick to slip a forged sender past a filter.
    if (!replyTo && fromTaken_) return;
    if (!replyTo) fromTaken_ = true;
    std::string name, address;
    mime::Mailbox mailbox;
    if (mime::FirstMailbox(value, mailbox)) {
      // A broken list or comments must not reach the reply address, where
      // a FidoNet reply would go nowhere.
      address = mailbox.Address;
      name = mailbox.Name.empty() ? mailbox.Address : mailbox.Name;
    } else if (SplitSender(value, name, address) == SenderForm::Bare) {
      address = value;
    }
    if (user_.Charset) {
      name = ToUserText(user_, mime::DecodeWords(Trim(name)));
    } else {
      DefuseControlBytes(name);
    }
    name = CutText(Trim(name), kMaxFromName, IsUtf8User());
    DefuseControlBytes(address);
    if (replyTo) {
      state_.ReplyAddr = address;
      if (state_.FromName.empty()) state_.FromName = name;
    } else {
      state_.FromName = name;
      if (state_.ReplyAddr.empty()) state_.ReplyAddr = address;
    }
  }

  bool IsUtf8User() const { return user_.Charset && user_.Charset->Level == 4; }

  void ForwardHeading() {
    if (segments_.size() >= kMaxSegments) return;
    std::string text = "\n=== Forwarded message ===\n";
    if (!fwdFrom_.empty()) text += "From: " + mime::DecodeWords(fwdFrom_) + "\n";
    if (!fwdDate_.empty()) text += "Date: " + fwdDate_ + "\n";
    if (!fwdSubject_.empty()) text += "Subject: " + mime::DecodeWords(fwdSubject_) + "\n";
    text += "\n";
    fwdFrom_.clear();
    fwdDate_.clear();
    fwdSubject_.clear();
    Segment s;
    s.Kind = SegmentKind::Literal;
    StartSegment(std::move(s));
    SpoolWrite(text);
    EndSegment();
  }

  void StartSegment(Segment s) {
    if (open_ != SIZE_MAX) EndSegment();
    s.Offset = spoolSize_;
    segments_.push_back(std::move(s));
    open_ = segments_.size() - 1;
    utf8_ = Utf8Check();
  }

  void EndSegment() {
    if (open_ == SIZE_MAX) return;
    segments_[open_].ValidUtf8 = utf8_.Valid();
    open_ = SIZE_MAX;
  }

  void SpoolWrite(std::string_view bytes) {
    if (open_ == SIZE_MAX) return;
    spoolBuffer_.append(bytes);
    spoolSize_ += static_cast<int64_t>(bytes.size());
    segments_[open_].Length += static_cast<int64_t>(bytes.size());
    if (!spool_ && spoolBuffer_.size() > kSpoolInMemory && spoolError_ == 0) {
      spool_ = std::make_unique<TDosStream>(kSpoolFileName, ModeCreatePrivate);
      spoolError_ = spool_->Error;
    }
    if (spool_ && spoolBuffer_.size() >= kSpoolBuffer) SpoolFlush();
  }

  void SpoolFlush() {
    if (spoolBuffer_.empty() || spoolError_ != 0) return;
    spool_->Write(spoolBuffer_.data(), static_cast<int32_t>(spoolBuffer_.size()));
    spoolError_ = spool_->Error;
    spoolBuffer_.clear();
  }

  void ChooseAlternative(Frame& f) {
    // One alternative stands for all: the first with a plain part, else the
    // first with HTML. The others are left out of the text.
    const size_t end = segments_.size();
    auto groupEnd = [&](size_t k) {
      return k + 1 < f.ChildStarts.size() ? f.ChildStarts[k + 1] : end;
    };
    size_t chosen = SIZE_MAX;
    for (SegmentKind kind : {SegmentKind::Plain, SegmentKind::Html}) {
      for (size_t k = 0; k < f.ChildStarts.size() && chosen == SIZE_MAX; ++k)
        for (size_t i = f.ChildStarts[k]; i < groupEnd(k); ++i)
          if (segments_[i].Kind == kind && !segments_[i].Covered && !segments_[i].Preamble) {
            chosen = k;
            break;
          }
    }
    if (chosen == SIZE_MAX) return;
    for (size_t k = 0; k < f.ChildStarts.size(); ++k)
      if (k != chosen)
        for (size_t i = f.ChildStarts[k]; i < groupEnd(k); ++i) segments_[i].Covered = true;
  }

  // Attachments: saved by the saver, listed here.

  void EndAttachment() {
    SavedAttachment saved = attachments_.End();
    ++attachmentCount_;
    if (listed_.size() < kMaxListed) listed_.push_back(std::move(saved));
  }

  // Output.

  void WriteSummary(TextWriter& out) {
    if (!state_.FromName.empty()) out.Write("@FROM: " + state_.FromName);
    if (!state_.ReplyAddr.empty()) {
      out.WriteLine(" <" + state_.ReplyAddr + ">");
    } else {
      out.WriteLine(" <Address unknown>");
    }
    if (!state_.DateText.empty()) out.WriteLine("@DATE: " + state_.DateText);
    out.WriteLine("@TO: " + user_.Name + "<" + user_.EMail + ">");
    out.WriteLine("");
  }

  void WriteListing(TextWriter& out) {
    if (attachmentCount_ == 0) return;
    std::string text = "\n=== Attachments ===\n";
    for (const SavedAttachment& a : listed_) {
      text += a.Name + ", " + std::to_string(a.Size) + " bytes";
      if (!a.SavedAs.empty()) text += (a.Together ? ", saved in " : ", saved as ") + a.SavedAs;
      text += "\n";
    }
    if (attachmentCount_ > listed_.size())
      text += "and " + std::to_string(attachmentCount_ - listed_.size()) + " more\n";
    WriteConverted(text, SegmentKind::Literal, "", out);
  }

  // The source character set of a segment's bytes: the declared one when it
  // can be converted; otherwise UTF-8 when the bytes are valid UTF-8, else Latin-1.
  static std::string SourceCharset(const Segment& s) {
    if (s.Kind == SegmentKind::Literal) return "utf-8";
    if (!s.Charset.empty() && charset::IsKnownMimeCharset(s.Charset)) return s.Charset;
    return s.ValidUtf8 ? "utf-8" : "iso-8859-1";
  }

  void WriteSegment(const Segment& s, TextWriter& out) {
    Pipeline p(*this, s);
    if (!spool_) {
      p.Put(std::string_view(spoolBuffer_)
                .substr(static_cast<size_t>(s.Offset), static_cast<size_t>(s.Length)),
            out);
      p.Finish(out);
      return;
    }
    spool_->Seek(s.Offset);
    std::string block;
    int64_t left = s.Length;
    while (left > 0 && spool_->Error == 0) {
      block.resize(static_cast<size_t>(std::min<int64_t>(left, kBlockSize)));
      int32_t got = spool_->Read(block.data(), static_cast<int32_t>(block.size()));
      if (got <= 0) break;
      left -= got;
      p.Put(std::string_view(block.data(), static_cast<size_t>(got)), out);
    }
    p.Finish(out);
  }

  void WriteConverted(const std::string& text, SegmentKind kind, const std::string& cs,
                      TextWriter& out) {
    Segment s;
    s.Kind = kind;
    s.Charset = cs;
    Utf8Check check;
    check.Put(text);
    s.ValidUtf8 = check.Valid();
    Pipeline p(*this, s);
    p.Put(text, out);
    p.Finish(out);
  }

  // Decoded bytes of one segment to netmail text: into UTF-8, HTML to text or
  // flowed lines joined, line ends as CR LF, into the user's set. Without a
  // Charset the bytes of plain text stay as they are, for the table.
  class Pipeline {
   public:
    Pipeline(const NetmailText& owner, const Segment& s) : kind_(s.Kind), flowed_(s.Flowed) {
      const TUser& user = owner.user_;
      const std::string source = SourceCharset(s);
      const bool needUtf8 = kind_ == SegmentKind::Html || kind_ == SegmentKind::Literal || flowed_;
      if (user.Charset) {
        if (needUtf8) {
          toUtf8_ = CachedConverter(ConverterUse::ToUtf8, source, charset::Utf8());
          toUser_ = CachedConverter(ConverterUse::ToUser, "utf-8", *user.Charset);
        } else {
          toUser_ = CachedConverter(ConverterUse::ToUser, source, *user.Charset);
        }
      } else if (kind_ == SegmentKind::Html) {
        toUtf8_ = CachedConverter(ConverterUse::ToUtf8, source, charset::Utf8());
        // Back into the part's own set when the table knows it by that name.
        if (const charset::FidoCharset* own = charset::FindFidoCharset(s.Charset))
          toUser_ = CachedConverter(ConverterUse::ToUser, "utf-8", *own);
      }
      if (flowed_) flowedText_ = std::make_unique<mime::FlowedDecoder>(s.DelSp);
    }

    void Put(std::string_view bytes, TextWriter& out) {
      std::string utf8;
      std::string_view text = bytes;
      if (toUtf8_) {
        toUtf8_->Convert(bytes, utf8);
        text = utf8;
      }
      Stage(text, out);
    }

    void Finish(TextWriter& out) {
      std::string rest;
      if (toUtf8_) toUtf8_->Finish(rest);
      Stage(rest, out);
      std::string tail;
      if (kind_ == SegmentKind::Html) html_.Finish(tail);
      if (flowedText_) flowedText_->Finish(tail);
      Emit(tail, out, true);
    }

   private:
    void Stage(std::string_view text, TextWriter& out) {
      if (kind_ == SegmentKind::Html) {
        std::string plain;
        html_.Feed(text, plain);
        Emit(plain, out, false);
      } else if (flowedText_) {
        std::string joined;
        flowedText_->Feed(text, joined);
        Emit(joined, out, false);
      } else {
        Emit(text, out, false);
      }
    }

    void Emit(std::string_view text, TextWriter& out, bool final) {
      std::string converted;
      if (toUser_) {
        toUser_->Convert(text, converted);
        if (final) toUser_->Finish(converted);
        text = converted;
      }
      std::string lines;
      ends_.Put(text, lines);
      if (final) ends_.Finish(lines);
      DefuseControlBytes(lines);
      if (!lines.empty()) last_ = lines.back();
      // The next part, the list and the tear line begin on lines of their own.
      if (final && last_ != '\n' && last_ != 0) {
        lines += "\r\n";
        last_ = '\n';
      }
      out.Write(lines);
    }

    SegmentKind kind_;
    bool flowed_;
    charset::Converter* toUtf8_ = nullptr;  // not owned: kept for the run
    charset::Converter* toUser_ = nullptr;
    mime::HtmlToText html_;
    std::unique_ptr<mime::FlowedDecoder> flowedText_;
    LineEnds ends_;
    char last_ = 0;
  };

  InMessage& state_;
  TUser& user_;
  std::unique_ptr<TDosStream> spool_;  // null while the text fits in memory
  int32_t spoolError_ = 0;
  std::string spoolBuffer_;
  int64_t spoolSize_ = 0;
  std::vector<Segment> segments_;
  size_t open_ = SIZE_MAX;
  Utf8Check utf8_;
  std::vector<Frame> frames_;
  std::string fullHeader_;
  std::string fwdFrom_, fwdDate_, fwdSubject_;
  bool fromTaken_ = false;

  AttachmentSaver& attachments_;
  size_t attachmentCount_ = 0;
  std::vector<SavedAttachment> listed_;
};

// The message file cut into lines for the walker: CR, LF and CR LF end a line
// (a CR LF split between two blocks included); long lines go in pieces.
bool FeedLines(TDosStream& source, mime::MimeWalker& walker) {
  const int64_t size = source.GetSize();
  if (size < 0) return false;
  std::vector<char> block(kBlockSize);
  std::string line;
  int64_t done = 0;
  bool pendingCr = false;
  bool lastEnded = true;
  while (done < size) {
    int32_t wanted = static_cast<int32_t>(std::min<int64_t>(size - done, kBlockSize));
    int32_t got = source.Read(block.data(), wanted);
    if (source.Error != 0) return false;
    if (got <= 0) break;
    done += got;
    int32_t i = 0;
    if (pendingCr) {
      pendingCr = false;
      if (block[0] == '\n') i = 1;
    }
    while (i < got) {
      // The next line end, CR or LF, whichever comes first.
      const char* from = block.data() + i;
      const size_t left = static_cast<size_t>(got - i);
      const char* lf = static_cast<const char*>(std::memchr(from, '\n', left));
      const char* cr = static_cast<const char*>(
          std::memchr(from, '\r', lf ? static_cast<size_t>(lf - from) : left));
      const char* stop = cr ? cr : lf;
      int32_t end = stop ? static_cast<int32_t>(stop - block.data()) : got;
      // Bytes of the line, in pieces of at most kMaxPiece.
      for (int32_t at = i; at < end;) {
        if (line.size() == kMaxPiece) {
          walker.Feed(line, false);
          line.clear();
        }
        size_t count = std::min(kMaxPiece - line.size(), static_cast<size_t>(end - at));
        line.append(block.data() + at, count);
        at += static_cast<int32_t>(count);
      }
      if (end == got) {
        lastEnded = false;
        break;
      }
      walker.Feed(line, true);
      line.clear();
      lastEnded = true;
      if (block[end] == '\r') {
        if (end + 1 < got) {
          if (block[end + 1] == '\n') ++end;
        } else {
          pendingCr = true;
        }
      }
      i = end + 1;
    }
  }
  if (!line.empty() || !lastEnded) {
    if (!line.empty()) walker.Feed(line, true);
    walker.Finish(false);
  } else {
    walker.Finish(true);
  }
  return true;
}

}  // namespace

bool FeedMimeMessage(TDosStream& source, InMessage& state, AttachmentSaver& attachments,
                     std::string& chrs, int32_t& spoolError) {
  TUser& user = *state.User;
  NetmailText text(state, user, attachments);
  mime::MimeWalker walker(text);
  bool ok = FeedLines(source, walker);
  if (ok) ok = text.Assemble(chrs);
  spoolError = text.SpoolError();
  state.MimeDefects = walker.Defects();
  text.RemoveSpool();
  return ok;
}
