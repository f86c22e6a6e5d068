// The mail of a sender with a Charset: the netmail text in UTF-8, the header
// texts as encoded words, and the 7-bit form for servers that do not take
// 8-bit text.

#include <cerrno>
#include <vector>

#include "charset/Charset.h"
#include "config/Config.h"
#include "config/Xlt.h"
#include "log/Logger.h"
#include "outbound/Compose.h"
#include "platform/FileApi.h"
#include "smtp/SendMail.h"
#include "util/TDosStream.h"
#include "util/TextFunctions.h"

namespace {

// RFC 5322 allows 998 octets in a line; a longer one must be encoded.
constexpr size_t kMaxLineOctets = 998;
// The length a header line should keep to.
constexpr size_t kMaxHeaderLine = 78;
constexpr size_t kMaxQuotedPrintableLine = 76;
constexpr int32_t kConvertBlock = 65536;
constexpr size_t kMaxKludgePiece = 255;

// The DOS code pages: a netmail marked IBMPC was written in the code page of
// the writer's PC, which for a user of one of these is the user's own.
bool IsDosCodePage(const charset::FidoCharset& set) {
  for (const char* name : {"CP437", "CP850", "CP852", "CP848", "CP866"})
    if (set.Identifier == name) return true;
  return false;
}

std::string_view FirstWord(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  size_t end = text.find(' ');
  return text.substr(0, end);
}

bool NeedsEncoding(const std::string& text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte >= 127) return true;
  }
  return false;
}

bool IsAttributeCharacter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The header line (without its end) of a part's transfer encoding, and
// whether it names text that may hold 8-bit bytes.
bool IsTextEncodingLine(const std::string& line) {
  const std::string upper = UpperCase(line);
  const std::string name = "CONTENT-TRANSFER-ENCODING:";
  if (upper.compare(0, name.size(), name) != 0) return false;
  const std::string value = Trim(upper.substr(name.size()));
  return value == "8BIT" || value == "7BIT";
}

}  // namespace

const charset::FidoCharset& NetmailCharset(const std::string& workFile,
                                           const charset::FidoCharset& userSet) {
  TextReader reader(workFile);
  if (!reader.IsOpen()) return userSet;
  std::string piece;
  bool endsLine = false;
  while (reader.ReadPiece(piece, kMaxKludgePiece, endsLine)) {
    if (piece.empty() || piece[0] != '\x01') break;
    std::string rest;
    while (!endsLine && reader.ReadPiece(rest, kMaxKludgePiece, endsLine)) {
    }
    if (piece.size() < 6 || UpperCase(piece.substr(1, 5)) != "CHRS:") continue;
    const std::string value = piece.substr(6);
    if (UpperCase(std::string(FirstWord(value))) == "IBMPC" && IsDosCodePage(userSet))
      return userSet;
    if (const charset::FidoCharset* set = charset::FromChrsKludge(value)) return *set;
    return userSet;
  }
  return userSet;
}

const charset::FidoCharset& SysopFileCharset(const std::string& file,
                                             const charset::FidoCharset& userSet) {
  TDosStream in(file, ModeRead);
  if (in.Error != 0) return userSet;
  charset::Utf8Check check;
  bool eightBit = false;
  std::vector<char> block(kConvertBlock);
  for (;;) {
    const int32_t got = in.Read(block.data(), kConvertBlock);
    if (in.Error != 0 || got <= 0) break;
    const std::string_view piece(block.data(), static_cast<size_t>(got));
    eightBit = eightBit || !charset::IsAscii(piece);
    check.Add(piece);
  }
  // Plain ASCII reads the same in every set the user may have.
  return eightBit && in.Error == 0 && check.Valid() ? charset::Utf8() : userSet;
}

bool ConvertFileToUtf8(const charset::FidoCharset& set, const std::string& from,
                       const std::string& to, TextShape& shape, int32_t& error) {
  auto converter = charset::Converter::FromFido(set, "utf-8");
  TDosStream in(from, ModeRead);
  if (in.Error != 0) {
    error = in.Error;
    return false;
  }
  TextWriter out(to);
  if (!out.IsOpen()) {
    error = out.Error;
    return false;
  }
  std::vector<char> block(kConvertBlock);
  std::string utf8;
  size_t lineLength = 0;
  auto measure = [&shape, &lineLength](const std::string& text) {
    for (char c : text) {
      if (c == '\r' || c == '\n') {
        lineLength = 0;
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x80) shape.EightBit = true;
      if (++lineLength >= kMaxLineOctets) shape.LongLines = true;
    }
  };
  for (;;) {
    const int32_t got = in.Read(block.data(), kConvertBlock);
    if (in.Error != 0) {
      error = in.Error;
      return false;
    }
    if (got <= 0) break;
    utf8.clear();
    converter->Convert(std::string_view(block.data(), static_cast<size_t>(got)), utf8);
    measure(utf8);
    out.Write(utf8);
  }
  utf8.clear();
  converter->Finish(utf8);
  measure(utf8);
  out.Write(utf8);
  if (!out.Close()) {
    error = out.Error;
    return false;
  }
  return true;
}

std::string TextToUtf8(const charset::FidoCharset& set, const std::string& text) {
  auto converter = charset::Converter::FromFido(set, "utf-8");
  return converter ? charset::ConvertAll(*converter, text) : text;
}

std::string MailboxText(const std::string& utf8Name, const std::string& address, size_t lead) {
  const std::string mailbox = "<" + HeaderSafe(address) + ">";
  if (utf8Name.empty()) return mailbox;
  std::string phrase;
  if (!NeedsEncoding(utf8Name)) {
    phrase = "\"";
    for (char c : utf8Name) {
      if (c == '"' || c == '\\') phrase += '\\';
      phrase += c;
    }
    phrase += '"';
  } else {
    // The whole name in encoded words, its blanks inside them as "_": readers
    // drop the blanks between two encoded words, so a name encoded word by
    // word would lose its own. A name is split only where a word would grow
    // too long, and its folds are taken out by the same rule.
    phrase = EncodeWords("utf-8", utf8Name, lead, true);
    // A name that fits in one word on a line of its own goes there whole:
    // some readers show a blank where a name is split.
    const std::string whole = EncodeWords("utf-8", utf8Name, 1, true);
    if (phrase.find("\r\n") != std::string::npos && whole.find("\r\n") == std::string::npos)
      phrase = "\r\n " + whole;
  }
  // The address on the last line of the name when the line stays short.
  const size_t fold = phrase.rfind("\r\n");
  const size_t lastLine =
      fold == std::string::npos ? lead + phrase.size() : phrase.size() - fold - 2;
  const bool fits = lastLine + 1 + mailbox.size() <= kMaxHeaderLine;
  return phrase + (fits ? " " : "\r\n ") + mailbox;
}

std::string SubjectText(const std::string& utf8Subject, size_t lead) {
  if (!NeedsEncoding(utf8Subject)) return utf8Subject;
  return EncodeWords("utf-8", utf8Subject, lead);
}

std::string FileNameParameter(const std::string& attribute, const std::string& utf8Name) {
  if (!NeedsEncoding(utf8Name)) {
    std::string quoted;
    for (char ch : utf8Name) {
      if (ch == '"' || ch == '\\') quoted += '\\';
      quoted += ch;
    }
    return attribute + "=\"" + quoted + "\"";
  }
  std::string value = attribute + "*=utf-8''";
  for (char ch : utf8Name) {
    const auto byte = static_cast<unsigned char>(ch);
    if (IsAttributeCharacter(byte)) {
      value += ch;
    } else {
      value += "%" + HexByte(byte);
    }
  }
  return value;
}

std::string Utf8Transfer(const TextShape& shape, const std::string& messageFile,
                         const std::string& sevenBitFile, const std::string& boundary,
                         MessageTransfer& transfer) {
  auto sevenBit = [messageFile, sevenBitFile, boundary]() -> std::string {
    int32_t error = 0;
    if (WriteSevenBitCopy(messageFile, sevenBitFile, boundary, error)) return sevenBitFile;
    WriteLog("ERROR: cannot write " + sevenBitFile + ": " + platform::ErrorText(error));
    return "";
  };
  // 8-bit text goes as it is to a server that takes it; lines too long for
  // any server, and servers that take only 7-bit text, get quoted-printable.
  if (shape.LongLines) return sevenBit();
  if (shape.EightBit) {
    transfer.EightBit = true;
    transfer.SevenBit = sevenBit;
  }
  return messageFile;
}

void QuotedPrintableWriter::Emit(std::string_view token) {
  // Room for the "=" of a soft line break.
  if (line_.size() + token.size() > kMaxQuotedPrintableLine - 1) {
    out_.WriteLine(line_ + "=");
    line_.clear();
  }
  line_.append(token);
}

void QuotedPrintableWriter::Write(std::string_view piece) {
  for (char c : piece) {
    if (heldBlank_ != 0) {
      Emit(std::string_view(&heldBlank_, 1));
      heldBlank_ = 0;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (c == ' ' || c == '\t') {
      heldBlank_ = c;
    } else if (byte >= 33 && byte <= 126 && c != '=') {
      Emit(std::string_view(&c, 1));
    } else {
      Emit("=" + HexByte(byte));
    }
  }
}

void QuotedPrintableWriter::EndLine() {
  // A blank at the end of a line may be dropped on the way; escaped, it stays.
  if (heldBlank_ != 0) {
    Emit("=" + HexByte(static_cast<uint8_t>(heldBlank_)));
    heldBlank_ = 0;
  }
  out_.WriteLine(line_);
  line_.clear();
}

bool WriteSevenBitCopy(const std::string& from, const std::string& to, const std::string& boundary,
                       int32_t& error) {
  TextReader in(from);
  if (!in.IsOpen()) {
    error = in.Error != 0 ? in.Error : EIO;
    return false;
  }
  TextWriter out(to);
  if (!out.IsOpen()) {
    error = out.Error;
    return false;
  }
  QuotedPrintableWriter text(out);
  const std::string delimiter = "--" + boundary;
  const std::string closing = delimiter + "--";
  bool inHeader = true;  // the message's header or a part's
  bool encodeBody = false;
  std::string piece;
  bool endsLine = false;
  bool lineStart = true;
  std::string line;  // the current line, while it may still be a header or delimiter line
  constexpr size_t kPiece = 4096;
  while (in.ReadPiece(piece, kPiece, endsLine)) {
    if (inHeader) {
      // Header lines are short; a long one is only copied.
      line += piece;
      if (!endsLine) continue;
      if (line.empty()) {
        inHeader = false;
        out.WriteLine("");
      } else if (IsTextEncodingLine(line)) {
        encodeBody = true;
        out.WriteLine("Content-Transfer-Encoding: quoted-printable");
      } else {
        out.WriteLine(line);
      }
      line.clear();
      continue;
    }
    if (lineStart && endsLine && !boundary.empty() && (piece == delimiter || piece == closing)) {
      out.WriteLine(piece);
      inHeader = piece == delimiter;
      encodeBody = false;
      continue;
    }
    if (encodeBody) {
      text.Write(piece);
      if (endsLine) text.EndLine();
    } else {
      out.Write(piece);
      if (endsLine) out.Write("\r\n");
    }
    lineStart = endsLine;
  }
  if (in.Error != 0) {
    error = in.Error;
    return false;
  }
  if (!out.Close()) {
    error = out.Error;
    return false;
  }
  return true;
}
