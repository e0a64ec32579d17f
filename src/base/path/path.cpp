/*
 * Lexical path functions built around clean, which rewrites a path in one pass from left to right.
 * joinRange, dir and rel pass their text through it and so share its normal form, while base,
 * split and ext only search for slashes and dots and leave ".." as they find it. split and ext
 * return views into their argument, which must outlive them.
 */
#include "base/path/path.h"

namespace tolvane::base::path {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where backtracking must stop
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      // This branch also takes a "." that is the last byte, so the next condition can read p[r +
      // 1] within range.
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element together with its slash, going back no further than dotdot.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A kept ".." must not be folded by a later one: for "../../a/.." dotdot is 5, so "a" is
        // removed and "../.." stays.
        dotdot = out.size();
      }
    } else {
      // A rooted output starts as "/", so its first element needs no separator.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

template <class Range>
std::string joinRange(const Range& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    if (std::string_view(e).empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  // Returns before clean, which would turn the empty string into ".".
  if (!any) return "";
  return clean(joined);
}

}  // namespace

std::string join(std::initializer_list<std::string_view> elems) { return joinRange(elems); }
std::string join(std::span<const std::string> elems) { return joinRange(elems); }

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

std::string dir(std::string_view p) {
  size_t i = p.rfind('/');
  // The slash is kept so that the root survives: "/b" passes "/" to clean, where an empty string
  // would give ".".
  return clean(i == std::string_view::npos ? std::string_view{} : p.substr(0, i + 1));
}

std::pair<std::string_view, std::string_view> split(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return {std::string_view{}, p};
  return {p.substr(0, i + 1), p.substr(i + 1)};
}

std::string_view ext(std::string_view p) {
  for (size_t i = p.size(); i > 0; --i) {
    // A dot in an earlier element is no suffix, so "a.d/b" has none.
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return p.substr(i - 1);
  }
  return {};
}

Result<std::string> rel(std::string_view basePath, std::string_view target) {
  const std::string baseClean = clean(basePath);
  const std::string targClean = clean(target);
  if (baseClean == targClean) return std::string(".");
  std::string_view b = baseClean;
  std::string_view t = targClean;
  // "." has no element to climb out of; left in place, it would turn "a/b" into "../a/b".
  if (b == ".") b = {};
  const bool baseSlashed = !b.empty() && b[0] == '/';
  const bool targSlashed = !t.empty() && t[0] == '/';
  auto cannot = [&] {
    return fail(Error(fmt::format("Rel: can't make {} relative to {}", target, basePath)));
  };
  if (baseSlashed != targSlashed) return cannot();
  // Walk both paths to their first differing element.
  const size_t bl = b.size(), tl = t.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && b[bi] != '/') ++bi;
    while (ti < tl && t[ti] != '/') ++ti;
    // Whole elements are compared, so "/a" is not taken for a parent of "/ab".
    if (t.substr(t0, ti - t0) != b.substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // After clean, ".." elements stand only at the front, so looking at the first unshared one is
  // enough. What it climbed out of is unknown, hence no answer.
  if (b.substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Base elements are left: climb out of each before descending.
    size_t seps = 0;
    // One ".." is due per remaining element, which is one more than the slashes: "b/c" gives
    // "../..".
    for (size_t i = b0; i < bl; ++i) seps += b[i] == '/';
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(t.substr(t0));
    }
    return out;
  }
  return std::string(t.substr(t0));
}

}  // namespace tolvane::base::path
