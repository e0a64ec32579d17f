/*
 * Converts between nanosecond counts and their compact text form. parseDuration adds up
 * number-and-unit terms as an unsigned total and applies the sign last. formatDuration goes the
 * other way, filling a stack buffer from its end: the unit letter first, then fmtFrac, then
 * fmtInt. Both work on an unsigned magnitude, because the smallest int64 has no positive
 * counterpart.
 */
#include "base/text/duration.h"

#include <cstdint>

#include "base/text/quote.h"

namespace tolvane::base::text {
namespace {

// 2^63 is the magnitude of the smallest int64 and one more than the largest, so it is acceptable
// after a minus sign and refused without one.
constexpr uint64_t kMax = uint64_t{1} << 63;

Error invalid(std::string_view orig) { return Error("time: invalid duration " + quote(orig)); }

uint64_t unitValue(std::string_view u) {
  if (u == "ns") return 1;
  // Micro is accepted as the micro sign U+00B5 and as the Greek letter mu U+03BC, which look alike
  // but differ in bytes.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  // Zero stands for an unknown unit; the caller must test for it before dividing by the result.
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" also pass without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return fail(invalid(orig));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return fail(invalid(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 plus a digit stays far below the uint64 limit and
      // the test after it sees a true value.
      if (v > kMax / 10) return fail(invalid(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return fail(invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past the precision we can hold are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // The loop keeps running after overflow so that j counts every digit to remove, while f
        // and scale stay frozen as a matching pair.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return fail(invalid(orig));
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    if (k == 0) return fail(Error("time: missing unit in duration " + quote(orig)));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = unitValue(u);
    if (unit == 0) return fail(Error("time: unknown unit " + quote(u) + " in duration " + quote(orig)));
    if (v > kMax / unit) return fail(invalid(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5s" f is 5 and scale is 10, so 5 * (1000000000 / 10) adds 500000000.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return fail(invalid(orig));
    }
    total += v;
    if (total > kMax) return fail(invalid(orig));
  }
  // Unsigned negation lets a total of 2^63 become the smallest int64 without signed overflow.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMax - 1) return fail(invalid(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// Writes the fraction of v / 10^prec backwards into buf ending at w, without
// trailing zeros and without the point when the fraction is zero.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Digits arrive lowest first, so zeros are skipped until the first nonzero one. With v =
    // 1500000 and prec = 6 this writes ".5" and leaves 1 in v for fmtInt.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, so zero needs its own digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = 0 - u;
  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // C2 B5 is the micro sign in UTF-8; its last byte goes in first because the buffer fills
      // backwards.
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    // Once minutes appear, seconds stay even when zero, and likewise minutes under hours, so one
    // hour prints as "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace tolvane::base::text
