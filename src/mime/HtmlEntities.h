#pragma once
// Named character references of HTML ("&amp;", "&eacute;", "&nbsp;" ...).

#include <cstddef>
#include <string_view>

namespace mime {

/// The UTF-8 text of the named reference `name` (without "&" and ";", letter
/// case significant: "Eacute" and "eacute" differ); empty when there is none.
std::string_view FindHtmlEntity(std::string_view name);
/// How many names the table holds.
size_t HtmlEntityCount();

}  // namespace mime
