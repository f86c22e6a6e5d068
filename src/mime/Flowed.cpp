#include "mime/Flowed.h"

#include <algorithm>

namespace mime {
namespace {

constexpr std::string_view kSignature = "-- ";

}  // namespace

void FlowedDecoder::Feed(std::string_view text, std::string& out) {
  for (char c : text) {
    if (c == '\n' && lastCr_) {
      lastCr_ = false;
      continue;
    }
    lastCr_ = c == '\r';
    if (c == '\r' || c == '\n')
      EndLine(out);
    else
      Byte(c, out);
  }
}

void FlowedDecoder::Line(std::string_view line, std::string& out) {
  for (char c : line) Byte(c, out);
  EndLine(out);
}

void FlowedDecoder::Finish(std::string& out) {
  if (inLine_) EndLine(out);
  if (open_) out += '\n';
  open_ = false;
  heldSpace_ = false;
}

void FlowedDecoder::Byte(char c, std::string& out) {
  inLine_ = true;
  switch (phase_) {
    case Phase::Quotes:
      if (c == '>') {
        ++lineDepth_;
        return;
      }
      phase_ = Phase::Stuffing;
      [[fallthrough]];
    case Phase::Stuffing:
      phase_ = Phase::Head;
      if (c == ' ') return;
      [[fallthrough]];
    case Phase::Head:
      if (head_.size() < kSignature.size() && kSignature[head_.size()] == c) {
        head_ += c;
        return;
      }
      Begin(false, out);
      phase_ = Phase::Body;
      for (char h : head_) BodyByte(h, out);
      head_.clear();
      [[fallthrough]];
    case Phase::Body:
      BodyByte(c, out);
      return;
  }
}

void FlowedDecoder::EndLine(std::string& out) {
  bool signature = phase_ == Phase::Head && head_ == kSignature;
  if (phase_ != Phase::Body) {
    Begin(signature, out);
    if (signature) {
      Lead(out);
      out += kSignature;
      head_.clear();
    }
    for (char h : head_) BodyByte(h, out);
    head_.clear();
  }
  if (!signature && spaces_ > 0) {
    // The last blank makes the line soft; any before it are text.
    if (spaces_ > 1) {
      Lead(out);
      out.append(spaces_ - 1, ' ');
    }
    open_ = true;
    depth_ = lineDepth_;
    heldSpace_ = !delSp_;
  } else {
    out += '\n';
    open_ = false;
    heldSpace_ = false;
  }
  inLine_ = false;
  phase_ = Phase::Quotes;
  lineDepth_ = 0;
  spaces_ = 0;
}

// The line's quote depth and whether it is a signature separator are known:
// end the open paragraph if this line cannot continue it.
void FlowedDecoder::Begin(bool signature, std::string& out) {
  if (open_ && (lineDepth_ != depth_ || signature)) {
    out += '\n';
    open_ = false;
    heldSpace_ = false;
  }
  if (open_) {
    leadPending_ = heldSpace_;
  } else {
    // The marks come out at once when the line's text begins: a line of
    // megabytes of ">" would otherwise be written, and held, whole.
    out.append(std::min(lineDepth_, kMaxQuoteMarks), '>');
    leadPending_ = lineDepth_ > 0;
  }
}

void FlowedDecoder::Lead(std::string& out) {
  if (leadPending_) out += ' ';
  leadPending_ = false;
}

void FlowedDecoder::BodyByte(char c, std::string& out) {
  if (c == ' ') {
    ++spaces_;
    return;
  }
  Lead(out);
  out.append(spaces_, ' ');
  spaces_ = 0;
  out += c;
}

std::string DecodeFlowed(std::string_view body, bool delSp) {
  FlowedDecoder decoder(delSp);
  std::string text;
  decoder.Feed(body, text);
  decoder.Finish(text);
  return text;
}

}  // namespace mime
