// The builder of the console's HTML mail bodies (sign-in codes, task-run
// notices, daily reports), and the palette they share with the console's
// pages.
//
// Layout goes in through `raw`, whose fmt slots take only palette constants
// and numbers; every value that comes from a user, a task, a daemon, a run
// or a setting goes through `esc`. Keeping the two apart is what keeps a
// task named "<script>" a text in the mail.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "base/text/strings.h"

namespace tolvane {

namespace mailstyle {

inline constexpr std::string_view kBackground = "#f4ede2";
inline constexpr std::string_view kInk = "#211d1a";
inline constexpr std::string_view kMuted = "#6f655b";
inline constexpr std::string_view kFaint = "#9a8f82";
inline constexpr std::string_view kBorder = "#efe7da";
inline constexpr std::string_view kPanel = "#fdfaf6";
inline constexpr std::string_view kRed = "#dc2626";
inline constexpr std::string_view kGreen = "#16a34a";
inline constexpr std::string_view kFontSans =
    "-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,Helvetica,Arial,sans-serif";
inline constexpr std::string_view kFontMono =
    "ui-monospace,SFMono-Regular,Menlo,Consolas,'Liberation Mono',monospace";

}  // namespace mailstyle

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
