// The builder both mail bodies of the console are written with: layout goes
// in through `raw` (optionally with fmt slots for the palette), data only
// through `esc`, so no value reaches the HTML unescaped by accident.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "base/text/strings.h"

namespace tolvane {

class HtmlBody {
 public:
  // Reserves `reserve` bytes up front; a body is built once, in one buffer.
  explicit HtmlBody(std::size_t reserve) { out_.reserve(reserve); }

  // Appends layout as it stands.
  HtmlBody& raw(std::string_view layout) {
    out_ += layout;
    return *this;
  }
  // Appends layout with its {} slots filled; the values are layout too
  // (colours, fonts), never data.
  template <class Arg, class... Args>
  HtmlBody& raw(fmt::format_string<Arg, Args...> layout, Arg&& arg, Args&&... args) {
    fmt::format_to(std::back_inserter(out_), layout, std::forward<Arg>(arg), std::forward<Args>(args)...);
    return *this;
  }
  // Appends data escaped for text and quoted attribute values; NUL becomes
  // U+FFFD.
  HtmlBody& esc(std::string_view data) {
    base::text::appendHTMLEscaped(out_, data, /*replaceNUL=*/true);
    return *this;
  }
  // The body built so far; the builder is empty after.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace tolvane
