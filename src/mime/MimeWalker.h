#pragma once
// A streaming walker over the MIME structure of one Internet message (RFC 2045,
// 2046): lines go in one at a time, events come out as each header block ends,
// as each leaf's body is decoded, and as each entity ends. Nothing of a body is
// kept: memory is bounded by the nesting depth and by the header limits below,
// whatever the size of the message. Broken structure never stops the walk: a
// missing closing boundary ends its parts at the end of the data or at a
// boundary of an enclosing multipart, and whatever a part holds still comes out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mime {

/// One parameter of a structured header field, as written: the name in lower
/// case, the value unquoted but not decoded (RFC 2231 pieces stay apart).
struct Param {
  std::string Name;
  std::string Value;
};

enum class EntityKind {
  Leaf,       // a body of bytes, decoded by its transfer encoding
  Multipart,  // children between boundary lines
  Message,    // message/rfc822: one child, a complete message
};

/// A message or a body part, known once its header block has ended.
struct Entity {
  EntityKind Kind = EntityKind::Leaf;
  std::string Type = "text";  // lower case
  std::string Subtype = "plain";
  std::vector<Param> TypeParams;
  std::string Disposition;  // lower case; empty when the part has no Content-Disposition
  std::vector<Param> DispositionParams;
  std::string Encoding;  // Content-Transfer-Encoding in lower case; empty when not given
  std::string ContentId;
  /// The Content-Type and Content-Disposition values as sent, unfolded
  /// (bounded like every field): for decoders of their parameters.
  std::string TypeField;
  std::string DispositionField;
  int Depth = 0;               // 0: the message itself
  bool StartsMessage = false;  // the header block is that of a message (the top, or message/rfc822)
  /// A multipart or message nested deeper than kMaxDepth: handled as a leaf of
  /// undecoded lines.
  bool Opaque = false;

  // Multipart state.
  std::string Boundary;
  bool SawBoundary = false;  // the first delimiter line has come
  bool Closed = false;       // the closing delimiter has come
  int Children = 0;

  bool Is(std::string_view type, std::string_view subtype) const {
    return Type == type && Subtype == subtype;
  }
  bool IsAttachmentDisposition() const { return Disposition == "attachment"; }
  /// The first raw value of the Content-Type parameter `name` (lower case), or "".
  std::string TypeParam(std::string_view name) const;
};

/// What the walker reports; every call has a default that ignores it.
class MimeHandler {
 public:
  virtual ~MimeHandler() = default;
  /// One unfolded header field of a message (the top one or one inside a
  /// message/rfc822 part), before its OnEntityStart. `entity` is still being
  /// read: only Depth and StartsMessage are set. The value keeps its bytes
  /// (from after the colon); fields of a part that starts no message are not
  /// reported.
  virtual void OnField(const Entity& /*entity*/, std::string_view /*name*/,
                       std::string_view /*value*/) {}
  /// The header block of `entity` has ended. Its parent is stack[stack.size()-2].
  virtual void OnEntityStart(const std::vector<Entity>& /*stack*/) {}
  /// Decoded body bytes of the leaf on top of the stack.
  virtual void OnData(const std::vector<Entity>& /*stack*/, std::string_view /*bytes*/) {}
  /// A line of the text before the first boundary of the multipart on top of
  /// the stack, with its line end ("\r\n" between lines). Mail software writes
  /// a note for old readers there; when no boundary ever comes it is the text.
  virtual void OnPreamble(const std::vector<Entity>& /*stack*/, std::string_view /*bytes*/) {}
  /// `stack.back()` ends (its children ended before it).
  virtual void OnEntityEnd(const std::vector<Entity>& /*stack*/) {}
};

class MimeWalker {
 public:
  /// Nesting deeper than this is not followed: such a part is one opaque leaf.
  static constexpr int kMaxDepth = 64;
  /// A header block whose fields, each as cut to kMaxField, come to more than
  /// this many bytes: the rest of its fields are skipped (a defect). A field
  /// counts only what is kept of it, so one long field never hides the
  /// fields after it.
  static constexpr size_t kMaxHeaderBlock = 64 * 1024;
  /// A single unfolded field beyond this many bytes is cut.
  static constexpr size_t kMaxField = 16 * 1024;
  /// Lines of a uuencoded body held back while no "begin" line has come; if
  /// none comes within them, the body is passed on as it stands (a defect).
  static constexpr size_t kMaxUuPreamble = 16 * 1024;

  explicit MimeWalker(MimeHandler& handler);

  /// The next piece of a line, without its line end. `endsLine` is false when
  /// the line goes on in the next piece (a long line comes in bounded pieces).
  void Feed(std::string_view piece, bool endsLine);
  /// The end of the data: every open entity ends. `lastLineEnded` tells whether
  /// the data ended with a line end (a body that is not cut by a boundary keeps
  /// its final line end, as it was sent).
  void Finish(bool lastLineEnded = true);

  /// Defects met so far (a missing closing boundary, an unknown transfer
  /// encoding, a truncated base64 block...), for the log. Counted, not kept.
  int Defects() const { return defects_; }

 private:
  enum class State { Headers, Body };

  void HeaderLine(std::string_view line, bool startsLine, bool endsLine);
  void KeepFieldText(std::string_view text);
  void EndField();
  void EndHeaders();
  void BodyLine(std::string_view piece, bool startsLine, bool endsLine);
  bool TryBoundary(std::string_view line);
  void StartChild();
  void CloseDownTo(size_t size);
  void CloseTop();
  void LeafLine(std::string_view piece, bool startsLine, bool endsLine);
  void RawLine(std::string_view piece, bool startsLine, bool endsLine);
  void UuLine(std::string_view piece, bool startsLine, bool endsLine);
  void UuEndLine();
  void UuGiveUp();
  void UuClose();
  void Emit(std::string_view bytes);
  void FlushBase64(bool final);
  void FlushOutput();

  MimeHandler& handler_;
  std::vector<Entity> stack_;
  State state_ = State::Headers;
  bool atLineStart_ = true;
  bool firstLine_ = true;  // the next line is the first of a message's header block
  bool finished_ = false;
  bool skipLine_ = false;      // the rest of an mbox "From " line
  bool closingAtEnd_ = false;  // Finish is closing the entities
  bool finalLineEnd_ = true;
  bool digestChild_ = false;  // the header block read is that of a part of a multipart/digest
  int defects_ = 0;

  // Header block being read.
  std::string field_;
  bool fieldIsHeader_ = false;
  size_t headerBytes_ = 0;  // kept in the fields of the block so far
  bool blockCut_ = false;   // a field of this block was skipped for want of room
  std::string contentType_, contentEncoding_, contentDisposition_, contentId_;

  // Leaf decoding.
  bool pendingLineEnd_ = false;  // a line end between the last line and the next one
  uint32_t base64Bits_ = 0;      // an unfinished group: its characters' bits
  int base64Count_ = 0;          // and their number (0 to 3)
  std::string qpLine_;           // a quoted-printable line gathered across pieces
  std::string qpJoined_;         // qpLine_ and the next piece, when there is one
  // Uuencode: before the "begin" line, between it and "end", after "end".
  enum class UuPhase { Before, Inside, After };
  UuPhase uuPhase_ = UuPhase::Before;
  bool uuRaw_ = false;   // no "begin" line came: the body passes as it stands
  bool uuOpen_ = false;  // a line has begun and not yet ended
  std::string uuLine_;   // the start of the current line (a uuencoded line is short)
  std::string uuHeld_;   // the lines before "begin", each ended by "\n"
  std::string out_;      // decoded bytes not yet handed on
};

/// Parses a structured field value ("text/plain; charset=utf-8") into its
/// lower-cased first token and its parameters. Comments in parentheses are
/// skipped; a broken parameter list gives the parameters before the fault.
void ParseStructuredField(std::string_view value, std::string& token, std::vector<Param>& params);

}  // namespace mime
