// Local forms of the header-word decoders, HTML-to-text and format=flowed.
#include "mime/TextStandIns.h"

#include <cstdlib>
#include <memory>

#include "charset/Charset.h"

namespace mime {

namespace {

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string RawToUtf8(std::string_view text) {
  return charset::IsValidUtf8(text) ? std::string(text) : Latin1ToUtf8(text);
}

std::string ToUtf8(std::string_view bytes, std::string_view charsetName) {
  std::string name(charsetName);
  size_t star = name.find('*');  // RFC 2231 language
  if (star != std::string::npos) name.resize(star);
  auto converter = charset::Converter::FromMime(name, charset::Utf8());
  if (!converter) return RawToUtf8(bytes);
  return charset::ConvertAll(*converter, bytes);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool DecodeBase64(std::string_view text, std::string& out) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    size_t v = alphabet.find(c);
    if (v == std::string::npos) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) out += static_cast<char>(bits >> 4);
  if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>((bits >> 2) & 0xFF);
  }
  return true;
}

// One encoded word at `at` ("=?cs?X?text?="): its decoded UTF-8 and its end.
bool EncodedWord(std::string_view text, size_t at, std::string& decoded, size_t& end) {
  if (text.compare(at, 2, "=?") != 0) return false;
  size_t q1 = text.find('?', at + 2);
  if (q1 == std::string_view::npos || q1 + 2 >= text.size() || text[q1 + 2] != '?') return false;
  size_t close = text.find("?=", q1 + 3);
  if (close == std::string_view::npos) return false;
  std::string_view cs = text.substr(at + 2, q1 - at - 2);
  std::string_view payload = text.substr(q1 + 3, close - q1 - 3);
  if (payload.find_first_of(" \t") != std::string_view::npos) return false;
  char mode = Lower(text[q1 + 1]);
  std::string bytes;
  if (mode == 'b') {
    if (!DecodeBase64(payload, bytes)) return false;
  } else if (mode == 'q') {
    for (size_t i = 0; i < payload.size(); ++i) {
      if (payload[i] == '_') {
        bytes += ' ';
      } else if (payload[i] == '=' && i + 2 < payload.size() && Hex(payload[i + 1]) >= 0 &&
                 Hex(payload[i + 2]) >= 0) {
        bytes += static_cast<char>(Hex(payload[i + 1]) * 16 + Hex(payload[i + 2]));
        i += 2;
      } else {
        bytes += payload[i];
      }
    }
  } else {
    return false;
  }
  decoded = ToUtf8(bytes, cs);
  end = close + 2;
  return true;
}

}  // namespace

std::string DecodeHeaderWords(std::string_view value) {
  std::string out;
  std::string gap;  // blanks after an encoded word, dropped when another follows
  bool afterWord = false;
  size_t i = 0;
  std::string plain;
  auto flushPlain = [&] {
    out += RawToUtf8(plain);
    plain.clear();
  };
  while (i < value.size()) {
    std::string decoded;
    size_t end = 0;
    if (value[i] == '=' && EncodedWord(value, i, decoded, end)) {
      if (!afterWord) flushPlain();
      plain.clear();
      out += decoded;
      i = end;
      afterWord = true;
      gap.clear();
      continue;
    }
    if (afterWord &&
        (value[i] == ' ' || value[i] == '\t' || value[i] == '\r' || value[i] == '\n')) {
      plain += value[i++];
      continue;
    }
    afterWord = false;
    plain += value[i++];
  }
  flushPlain();
  return out;
}

std::string DecodeParam(const std::vector<Param>& params, std::string_view name) {
  std::string plain;
  bool found = false;
  for (const Param& p : params) {
    if (p.Name == name) {
      plain = p.Value;
      found = true;
      break;
    }
  }
  // RFC 2231: name*=cs'lang'%XX, or name*0, name*1*, ... in order.
  std::string joined, cs;
  bool any = false;
  for (int n = -1; n < 100; ++n) {
    std::string base = std::string(name) + "*" + (n < 0 ? "" : std::to_string(n));
    const Param* piece = nullptr;
    bool encoded = false;
    for (const Param& p : params) {
      if (n >= 0 && p.Name == base) piece = &p;
      if (p.Name == base + (n < 0 ? "" : "*")) {
        piece = &p;
        encoded = true;
      }
    }
    if (n < 0 && !piece) continue;
    if (!piece) break;
    any = true;
    std::string value = piece->Value;
    if (encoded) {
      if ((n <= 0) && value.find('\'') != std::string::npos) {
        size_t a = value.find('\'');
        size_t b = value.find('\'', a + 1);
        cs = value.substr(0, a);
        value = b == std::string::npos ? value.substr(a + 1) : value.substr(b + 1);
      }
      std::string bytes;
      for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && Hex(value[i + 1]) >= 0 &&
            Hex(value[i + 2]) >= 0) {
          bytes += static_cast<char>(Hex(value[i + 1]) * 16 + Hex(value[i + 2]));
          i += 2;
        } else {
          bytes += value[i];
        }
      }
      joined += bytes;
    } else {
      joined += value;
    }
    if (n < 0) break;
  }
  if (any) return cs.empty() ? RawToUtf8(joined) : ToUtf8(joined, cs);
  if (!found) return std::string();
  return DecodeHeaderWords(plain);
}

std::string SafeFileName(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
        c == '>' || c == '|')
      out += '_';
    else
      out += c;
  }
  while (!out.empty() && (out.front() == '.' || out.front() == ' ')) out.erase(0, 1);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.size() > 120) {
    size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  std::string stem = out.substr(0, out.find('.'));
  for (char& c : stem) c = Lower(c);
  static const char* const reserved[] = {"con",  "prn",  "aux",  "nul",  "com1", "com2",
                                         "com3", "com4", "lpt1", "lpt2", "lpt3"};
  for (const char* r : reserved)
    if (stem == r) out = "_" + out;
  if (out.empty()) out = "attachment";
  return out;
}

void HtmlText::Feed(std::string_view html, std::string& out) {
  for (char c : html) {
    if (inTag_) {
      if (c == '>') {
        inTag_ = false;
        Tag(pending_, out);
        pending_.clear();
      } else if (pending_.size() < 4096) {
        pending_ += c;
      }
      continue;
    }
    if (inEntity_) {
      if (c == ';' || pending_.size() > 10 ||
          !(isalnum(static_cast<unsigned char>(c)) || c == '#')) {
        inEntity_ = false;
        std::string e = pending_;
        pending_.clear();
        std::string text;
        if (e == "amp")
          text = "&";
        else if (e == "lt")
          text = "<";
        else if (e == "gt")
          text = ">";
        else if (e == "quot")
          text = "\"";
        else if (e == "nbsp")
          text = " ";
        else if (e == "apos")
          text = "'";
        else if (!e.empty() && e[0] == '#') {
          long cp = e.size() > 1 && (e[1] == 'x' || e[1] == 'X')
                        ? strtol(e.c_str() + 2, nullptr, 16)
                        : strtol(e.c_str() + 1, nullptr, 10);
          if (cp > 0 && cp < 0x110000) {
            if (cp < 0x80)
              text += static_cast<char>(cp);
            else if (cp < 0x800) {
              text += static_cast<char>(0xC0 | (cp >> 6));
              text += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
              text += static_cast<char>(0xE0 | (cp >> 12));
              text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
              text += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
              text += static_cast<char>(0xF0 | (cp >> 18));
              text += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
              text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
              text += static_cast<char>(0x80 | (cp & 0x3F));
            }
          }
        } else {
          text = "&" + e + (c == ';' ? ";" : "");
        }
        for (char t : text) Text(t, out);
        if (c != ';') Text(c, out);
      } else {
        pending_ += c;
      }
      continue;
    }
    if (c == '<') {
      inTag_ = true;
    } else if (c == '&' && !skip_) {
      inEntity_ = true;
    } else {
      Text(c, out);
    }
  }
}

void HtmlText::Text(char c, std::string& out) {
  if (skip_) return;
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
    space_ = !lineStart_;
    return;
  }
  // Line breaks wait for the text after them, so none trail at the end.
  if (lineStart_ && wrote_) out.append(static_cast<size_t>(newlines_), '\n');
  newlines_ = 0;
  if (space_) out += ' ';
  space_ = false;
  out += c;
  lineStart_ = false;
  wrote_ = true;
}

void HtmlText::Tag(std::string_view tag, std::string& /*out*/) {
  std::string name;
  size_t i = 0;
  bool closing = !tag.empty() && tag[0] == '/';
  if (closing) i = 1;
  while (i < tag.size() && (isalnum(static_cast<unsigned char>(tag[i])))) name += Lower(tag[i++]);
  if (skip_) {
    if (closing && name == skipUntil_) skip_ = false;
    return;
  }
  if (!closing && (name == "script" || name == "style" || name == "head" || name == "title")) {
    skip_ = true;
    skipUntil_ = name;
    return;
  }
  if (!closing && name == "a") {
    std::string lower;
    for (char c : tag) lower += Lower(c);
    size_t h = lower.find("href=");
    if (h != std::string::npos) {
      size_t start = h + 5;
      char quote = start < tag.size() && (tag[start] == '"' || tag[start] == '\'') ? tag[start] : 0;
      if (quote) ++start;
      size_t end = start;
      while (end < tag.size() && (quote ? tag[end] != quote : tag[end] != ' ')) ++end;
      std::string url(tag.substr(start, end - start));
      if (!url.empty() && links_.size() < 1000) {
        size_t n = 0;
        for (; n < links_.size(); ++n)
          if (links_[n] == url) break;
        if (n == links_.size()) links_.push_back(url);
      }
    }
    return;
  }
  static const char* const blocks[] = {"p",  "div", "br",         "tr", "li", "h1",
                                       "h2", "h3",  "h4",         "h5", "h6", "table",
                                       "ul", "ol",  "blockquote", "hr", "pre"};
  for (const char* b : blocks) {
    if (name == b) {
      int want = (name == "br" || name == "li" || name == "tr") ? 1 : 2;
      if (name == "br") {
        ++newlines_;
      } else if (newlines_ < want) {
        newlines_ = want;
      }
      lineStart_ = true;
      space_ = false;
      return;
    }
  }
}

void HtmlText::Finish(std::string& out) {
  if (wrote_) out += '\n';
  if (!links_.empty()) {
    out += '\n';
    for (size_t i = 0; i < links_.size(); ++i)
      out += "[" + std::to_string(i + 1) + "] " + links_[i] + "\n";
  }
  *this = HtmlText();
}

void FlowedText::Feed(std::string_view text, std::string& out) {
  for (char c : text) {
    if (c == '\n') {
      Line(std::move(line_), out);
      line_.clear();
    } else if (c != '\r') {
      line_ += c;
    }
  }
}

void FlowedText::Finish(std::string& out) {
  if (!line_.empty()) Line(std::move(line_), out);
  line_.clear();
  if (inParagraph_) out += '\n';
  inParagraph_ = false;
}

void FlowedText::Line(std::string line, std::string& out) {
  int depth = 0;
  while (depth < static_cast<int>(line.size()) && line[depth] == '>') ++depth;
  std::string body = line.substr(depth);
  if (!body.empty() && body[0] == ' ') body.erase(0, 1);  // stuffing
  if (inParagraph_ && depth != depth_) {
    out += '\n';
    inParagraph_ = false;
  }
  if (!inParagraph_ && depth > 0) out += std::string(depth, '>') + " ";
  bool flowed = !body.empty() && body.back() == ' ' && body != "-- ";
  if (flowed && delSp_) body.pop_back();
  out += body;
  if (flowed) {
    inParagraph_ = true;
    depth_ = depth;
  } else {
    out += '\n';
    inParagraph_ = false;
  }
}

}  // namespace mime
