#pragma once
// What the converters of every platform share: an input may be cut in the
// middle of a multi-byte sequence, whose start is kept until the next piece
// comes, and which becomes "?" when the text ends before it is whole.

#include <cstddef>
#include <string>
#include <string_view>

#include "charset/Charset.h"

namespace charset {

class PendingSequenceConverter : public Converter {
 public:
  void Convert(std::string_view in, std::string& out) final;
  void Finish(std::string& out) final;

 protected:
  /// Converts `in`, appending to `out`, up to an incomplete sequence at its
  /// end; returns that sequence's length (0 when all of `in` was used).
  virtual size_t Decode(std::string_view in, std::string& out) = 0;
  /// Appends `character` in the target set (or its replacement there).
  virtual void Put(char32_t character, std::string& out) = 0;
  /// Returns to the state of a new text; may append what ends the old one.
  virtual void Restart(std::string& out) = 0;

 private:
  std::string pending_;
};

}  // namespace charset
