/*
 * Builds Set-Cookie values from Cookie structs and splits incoming Cookie headers back into name
 * and value pairs. The small validators at the top decide byte by byte what may pass, and both
 * directions share the rules for names and values. They treat a bad value differently: writing
 * drops the offending bytes, while reading skips the whole pair. setCookie relies on
 * Cookie::toString returning an empty string for an unusable name. No state is kept between calls.
 */
#include "base/http/cookie.h"

#include <ctime>

#include "base/http/headers.h"
#include "base/http/response.h"

namespace tolvane::base::http {

namespace {

bool validCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Blank and comma pass this test, which is why toString has to quote a value that holds either.
bool validCookieValueByte(unsigned char b) {
  return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

bool validCookiePathByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != ';'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A host name in the form cookies allow, or an IPv4 literal.
bool validCookieDomain(std::string_view v) {
  if (v.empty() || v.size() > 255) return false;
  if (v.front() == '.') v.remove_prefix(1);
  if (v.empty()) return false;
  bool allDigitsAndDots = true;
  bool sawLetter = false;
  // Starting as if after a dot lets the tests for inner labels catch a bad first one too: "-a.com"
  // and "..a.com" are both refused.
  char last = '.';
  std::size_t partLen = 0;
  for (char c : v) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      sawLetter = true;
      allDigitsAndDots = false;
      ++partLen;
    } else if (c >= '0' && c <= '9') {
      ++partLen;
    } else if (c == '-') {
      if (last == '.') return false;
      allDigitsAndDots = false;
      ++partLen;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      // Checks the label this dot closes. The last label has no dot after it, so its length is
      // checked after the loop.
      if (partLen > 63 || partLen == 0) return false;
      partLen = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || partLen > 63) return false;
  // One letter or underscore anywhere makes it a host name, so "1.2.3.x" is accepted here, while
  // "1-2" has neither and fails the next test.
  if (sawLetter) return true;
  // Digits and dots only: accept a dotted IPv4 literal.
  if (!allDigitsAndDots) return false;
  int parts = 0;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing dot yields one more, empty part: "1.2.3.4." is
  // refused instead of counting as four parts.
  while (start <= v.size()) {
    auto dot = v.find('.', start);
    auto part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The loop above left nothing but digits and dots, and three digits at most reach stoi, so it
    // can neither throw nor overflow.
    if (part.empty() || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

std::string httpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 106 and 0 print as 2006 and "Jan". The fixed
  // name tables keep the text independent of the locale.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Cookie::toString() const {
  if (!validCookieName(name)) return {};
  std::string out;
  out.reserve(name.size() + value.size() + 64);
  out.append(name).push_back('=');
  std::string v;
  for (char c : value) {
    if (validCookieValueByte(static_cast<unsigned char>(c))) v.push_back(c);
  }
  // Tests the filtered value. Inner quotes are already gone, so the added pair cannot be closed
  // early: a "b" is sent as "a b".
  if (v.find_first_of(" ,") != std::string::npos) {
    out.append("\"").append(v).append("\"");
  } else {
    out.append(v);
  }
  if (!path.empty()) {
    out.append("; Path=");
    for (char c : path) {
      if (validCookiePathByte(static_cast<unsigned char>(c))) out.push_back(c);
    }
  }
  if (!domain.empty() && validCookieDomain(domain)) {
    out.append("; Domain=").append(domain.front() == '.' ? std::string_view(domain).substr(1)
                                                          : std::string_view(domain));
  }
  if (expires) {
    std::time_t secs = std::chrono::system_clock::to_time_t(*expires);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    if (tm.tm_year + 1900 >= 1601) out.append("; Expires=").append(httpDate(*expires));
  }
  if (maxAge > 0) {
    out.append("; Max-Age=").append(std::to_string(maxAge));
  } else if (maxAge < 0) {
    out.append("; Max-Age=0");
  }
  if (httpOnly) out.append("; HttpOnly");
  if (secure) out.append("; Secure");
  switch (sameSite) {
    case SameSite::unset: break;
    case SameSite::lax: out.append("; SameSite=Lax"); break;
    case SameSite::strict: out.append("; SameSite=Strict"); break;
    case SameSite::none: out.append("; SameSite=None"); break;
  }
  return out;
}

void setCookie(ResponseWriter& w, const Cookie& cookie) {
  std::string v = cookie.toString();
  // Adds instead of replacing, because each cookie needs a Set-Cookie header of its own.
  if (!v.empty()) w.header().add("Set-Cookie", v);
}

std::vector<std::pair<std::string, std::string>> readCookies(const Headers& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : h) {
    if (!equalFold(field.key, "Cookie")) continue;
    std::string_view line = trimBlanks(field.value);
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = trimBlanks(line.substr(0, semi));
      // Moves on before any check, so that the skips below cannot see the same part twice.
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view name = trimBlanks(part.substr(0, eq));
      // Splits at the first equals sign: "a=b=c" gives the name a and the value b=c. A part
      // without one becomes a name with an empty value.
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (!validCookieName(name)) continue;
      // The size test keeps a lone quote, which is both front and back, from being stripped; the
      // byte check below then rejects it.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool ok = true;
      for (char c : value) ok = ok && validCookieValueByte(static_cast<unsigned char>(c));
      if (!ok) continue;
      out.emplace_back(std::string(name), std::string(value));
    }
  }
  return out;
}

}  // namespace tolvane::base::http
