// Lexical path operations with Linux rules ("/" separators, case-sensitive
// names). Nothing here touches the file system: links are not resolved, so
// "a/link/.." cleans to "a" whatever "link" points to.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tolvane::base::path {

// The shortest equivalent path: repeated "/" collapsed, "." elements removed,
// "x/.." pairs folded, ".." at the start of a rooted path dropped ("/.." is
// "/"), no trailing "/" except for the root. The empty path cleans to ".".
std::string clean(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; all elements
// empty gives "".
std::string join(std::initializer_list<std::string_view> elems);
std::string join(std::span<const std::string> elems);

// True when `p` starts with "/".
inline bool isAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

// The last element after trailing slashes are removed; "" gives ".", a path
// of only slashes gives "/".
std::string base(std::string_view p);

// Everything but the last element, cleaned; "" and "file" give ".".
std::string dir(std::string_view p);

// Splits after the last "/": dir keeps its trailing "/", so dir + file == p.
std::pair<std::string_view, std::string_view> split(std::string_view p);

// The suffix of the last element starting at its last "."; "" when none.
std::string_view ext(std::string_view p);

// The relative path that leads from `basePath` to `target`, both cleaned
// first ("." when equal; "../x" when target lies beside base). Fails with
// "Rel: can't make <target> relative to <base>" when one is absolute and the
// other is not, or when base climbs out with ".." elements that target does
// not share.
Result<std::string> rel(std::string_view basePath, std::string_view target);

}  // namespace tolvane::base::path
