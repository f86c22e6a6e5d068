// The block decoders against the byte-by-byte ones they replaced, on the same
// input: base64/uu/xx lines, quoted-printable lines, and the base64 and
// quoted-printable leaves of the MIME walker fed in pieces of every size. Any
// difference traps.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "ReferenceDecoders.h"
#include "codec/TMimeCoder.h"
#include "mime/MimeWalker.h"

namespace {

class Collect : public mime::MimeHandler {
 public:
  void OnData(const std::vector<mime::Entity>&, std::string_view bytes) override {
    Out.append(bytes);
  }
  std::string Out;
};

void CompareLine(const std::string& text) {
  for (int mode = 0; mode < 3; ++mode) {
    TMimeCoder coder;
    coder.Init(mode);
    const size_t room = 3 * ((text.size() + 3) / 4);
    std::vector<unsigned char> ours(room + 1, 0xAA);
    std::vector<unsigned char> theirs(room + 1, 0xAA);
    const int n = coder.DecodeLine(text, ours.data());
    const int m = reference::DecodeLine(coder, text, theirs.data());
    if (n != m) __builtin_trap();
    // A line refused is not looked at; one taken is, as far as its groups go.
    if (n >= 0 && ours != theirs) __builtin_trap();
  }
  std::string inPlace = text;
  inPlace.resize(DecodeQuotedPrintableInPlace(inPlace.data(), inPlace.size()));
  if (inPlace != reference::QuotedPrintable(text)) __builtin_trap();
}

// The body split into lines at LF (a CR before it dropped), each line into
// pieces of at most `pieceSize`, through the walker and the reference.
void CompareLeaf(std::string_view body, bool base64, size_t pieceSize) {
  Collect collect;
  mime::MimeWalker walker(collect);
  reference::LeafDecoder theirs(base64);
  walker.Feed(
      base64 ? "Content-Transfer-Encoding: base64" : "Content-Transfer-Encoding: quoted-printable",
      true);
  walker.Feed("", true);
  bool lastEnded = true;
  while (!body.empty()) {
    size_t lf = body.find('\n');
    const bool ended = lf != std::string_view::npos;
    std::string_view line = body.substr(0, ended ? lf : body.size());
    body.remove_prefix(ended ? lf + 1 : body.size());
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lastEnded = ended;
    do {
      const std::string_view piece = line.substr(0, pieceSize);
      line.remove_prefix(piece.size());
      const bool endsLine = line.empty();
      walker.Feed(piece, endsLine);
      theirs.Feed(piece, endsLine);
    } while (!line.empty());
  }
  walker.Finish(lastEnded);
  theirs.Close(lastEnded);
  if (collect.Out != theirs.Out) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  CompareLine(text);
  const size_t pieceSize = 1 + data[0] % 160;
  CompareLeaf(text, true, pieceSize);
  CompareLeaf(text, false, pieceSize);
  return 0;
}
