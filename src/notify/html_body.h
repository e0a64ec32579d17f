// The builder of the HTML mail bodies of task-run notices and daily
// reports, and the palette they share with the console's pages.
//
// Layout goes through `raw`, a format string whose slots take only palette
// constants and numbers; every value that comes from a task, a daemon, a
// run or a setting goes through `esc`. Keeping the two apart is what keeps
// a task named "<script>" a text in the mail.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "notify/email_template.h"

namespace tolvane::mailstyle {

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

// One body, built front to back.
class HtmlBody {
 public:
  explicit HtmlBody(std::size_t reserve) { out_.reserve(reserve); }
  template <class... Args>
  HtmlBody& raw(fmt::format_string<Args...> layout, Args&&... args) {
    fmt::format_to(std::back_inserter(out_), layout, std::forward<Args>(args)...);
    return *this;
  }
  HtmlBody& esc(std::string_view s) {
    appendHTMLEscaped(out_, s);
    return *this;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace tolvane::mailstyle
