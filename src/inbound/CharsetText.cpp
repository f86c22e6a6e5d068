// The netmail text of a user with a Charset: the body of the work file from
// the charset the message declares into the user's set.

#include <cerrno>
#include <vector>

#include "charset/Charset.h"
#include "inbound/Inbound.h"
#include "platform/FileApi.h"
#include "util/TDosStream.h"

namespace {

constexpr int32_t kBlock = 65536;
constexpr const char* kConvertedFile = "KESTRO.CS$";

// The offset where the body starts: after the first empty line, which ends
// the summary block or the copied header. The size of the file when there is
// none. -1 on a read error.
int64_t BodyStart(TDosStream& file) {
  std::vector<char> block(kBlock);
  int64_t offset = 0;
  // The last bytes seen, to find "\r\n\r\n" across blocks; the file's start
  // counts as a line start.
  std::string last = "\r\n";
  for (;;) {
    const int32_t got = file.Read(block.data(), kBlock);
    if (file.Error != 0) return -1;
    if (got <= 0) return offset;
    for (int32_t i = 0; i < got; ++i) {
      last += block[i];
      if (last.size() > 4) last.erase(0, 1);
      if (last == "\r\n\r\n") return offset + i + 1;
    }
    offset += got;
  }
}

// As for the text of every netmail: 0x01 would start a kludge line and NUL
// end the text, so a set that has characters there must not bring them in.
void KeepControlBytesOut(std::string& text) {
  for (char& c : text) {
    if (c == '\x01') {
      c = '@';
    } else if (c == '\0') {
      c = ' ';
    }
  }
}

}  // namespace

bool ConvertWorkFileToCharset(const std::string& workFile, const std::string& declared,
                              const charset::FidoCharset& to, int32_t& error) {
  int64_t bodyStart = 0;
  bool utf8 = true;
  {
    TDosStream in(workFile, ModeRead);
    if (in.Error != 0) {
      error = in.Error;
      return false;
    }
    bodyStart = BodyStart(in);
    if (bodyStart < 0) {
      error = in.Error;
      return false;
    }
    // Text without a charset the converter knows is read as UTF-8 when all of
    // it is valid UTF-8; that needs a look at all of it first.
    if (declared.empty() || !charset::IsKnownMimeCharset(declared)) {
      in.Seek(bodyStart);
      charset::Utf8Check check;
      std::vector<char> block(kBlock);
      for (;;) {
        const int32_t got = in.Read(block.data(), kBlock);
        if (in.Error != 0) {
          error = in.Error;
          return false;
        }
        if (got <= 0) break;
        check.Add(std::string_view(block.data(), static_cast<size_t>(got)));
      }
      utf8 = check.Valid();
    }
  }
  auto converter = charset::Converter::FromMime(charset::CharsetToRead(declared, utf8), to);
  if (!converter) {
    error = EINVAL;
    return false;
  }
  {
    TDosStream in(workFile, ModeRead);
    TDosStream out(kConvertedFile, ModeCreatePrivate);
    if (in.Error != 0 || out.Error != 0) {
      error = in.Error != 0 ? in.Error : out.Error;
      return false;
    }
    out.CopyFrom(in, bodyStart);
    std::vector<char> block(kBlock);
    std::string converted;
    for (;;) {
      if (out.Error != 0 || in.Error != 0) break;
      const int32_t got = in.Read(block.data(), kBlock);
      if (in.Error != 0 || got <= 0) break;
      converted.clear();
      converter->Convert(std::string_view(block.data(), static_cast<size_t>(got)), converted);
      KeepControlBytesOut(converted);
      out.Write(converted.data(), static_cast<int32_t>(converted.size()));
    }
    converted.clear();
    converter->Finish(converted);
    KeepControlBytesOut(converted);
    if (out.Error == 0 && in.Error == 0)
      out.Write(converted.data(), static_cast<int32_t>(converted.size()));
    if (in.Error != 0 || out.Error != 0) {
      error = in.Error != 0 ? in.Error : out.Error;
      RemoveFile(kConvertedFile);
      return false;
    }
  }
  if (!platform::Files().Rename(kConvertedFile, workFile, error)) {
    RemoveFile(kConvertedFile);
    return false;
  }
  return true;
}
