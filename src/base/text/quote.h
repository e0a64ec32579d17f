// Double-quoted, escaped text as the console's messages quote values (the
// `%q` of its messages): `quote("a\"b\n")` is `"a\"b\n"` with the escapes
// written out, so a value with control characters or broken UTF-8 stays on
// one readable line.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::base::text {

// Escapes `"` and `\` with a backslash; \a \b \f \n \r \t \v by name; other
// control and non-printable characters as \xNN (below U+0080), \uNNNN or
// \UNNNNNNNN; each byte of invalid UTF-8 as \xNN. Printable Unicode
// (letters, marks, numbers, punctuation, symbols and the ASCII space) is
// kept as is.
std::string quote(std::string_view s);

// True for the characters `quote` keeps unescaped.
bool isPrint(char32_t r);

}  // namespace tolvane::base::text
