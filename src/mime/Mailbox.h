#pragma once
// The sender of a message as mail programs read it from a From or Reply-To
// field (RFC 5322 address lists, with the obsolete forms still met in
// mail): the first mailbox whose address is well formed, its comments
// removed. Broken lists ("a@b.org>, c@d", a stray quote, an unclosed angle
// bracket) give what can be read of them; nothing here fails on bad input.

#include <string>
#include <string_view>

namespace mime {

struct Mailbox {
  /// The display name as written, quotes and escapes taken out, words joined
  /// by single blanks, encoded words left encoded. Without one, the text of
  /// a comment that follows the address (the old form "a@b.org (Name)").
  /// May be empty.
  std::string Name;
  /// local-part@domain, without comments, blanks or a source route. The
  /// local part is a dot-separated list of atoms or quoted strings; the
  /// domain is a dot-separated list of atoms or a literal in brackets. It
  /// holds no control character.
  std::string Address;
};

/// The first mailbox of `value` (a field value, unfolded or not) that has a
/// well-formed address, skipping group names, empty entries and entries
/// without such an address. False, with `mailbox` untouched, when there is
/// none.
bool FirstMailbox(std::string_view value, Mailbox& mailbox);

}  // namespace mime
