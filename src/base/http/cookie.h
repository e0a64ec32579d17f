// HTTP cookies: the Set-Cookie form a server sends and the Cookie header a
// browser sends back.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::base::http {

class Headers;
class ResponseWriter;

enum class SameSite {
  unset,  // no attribute: the browser's default
  lax,
  strict,
  none,
};

// One cookie as a server sets it.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<std::chrono::system_clock::time_point> expires;
  // 0: no Max-Age attribute; negative: "Max-Age=0" (delete now); positive:
  // "Max-Age=<n>".
  int maxAge = 0;
  bool secure = false;
  bool httpOnly = false;
  SameSite sameSite = SameSite::unset;

  // The Set-Cookie value: "name=value" then, when set, "; Path=", "; Domain="
  // (without a leading dot; dropped when not a valid domain), "; Expires="
  // (HTTP date, dropped before the year 1601), "; Max-Age=", "; HttpOnly",
  // "; Secure" and "; SameSite=Lax|Strict|None". Bytes not allowed in a
  // value or path are dropped; a value holding a blank or comma is quoted.
  // Empty when the name is not a valid token.
  std::string toString() const;
};

// Adds a "Set-Cookie" header for `cookie` (nothing when its name is invalid).
void setCookie(ResponseWriter& w, const Cookie& cookie);

// The (name, value) pairs of every "Cookie" header in `h`, in order. Pairs
// with an invalid name or value are skipped; surrounding double quotes of a
// value are removed.
std::vector<std::pair<std::string, std::string>> readCookies(const Headers& h);

// An HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);

}  // namespace tolvane::base::http
