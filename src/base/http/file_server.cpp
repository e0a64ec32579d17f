/*
 * Serves the files of an embedded tree over HTTP. fileServer returns a handler that maps the URL
 * path to a node, redirects to the preferred form of the address, and then either lists a folder
 * or hands the file's bytes to serveContent. That function settles the content type, then the
 * conditional headers, then the byte range, and writes the reply last. The conditions compare
 * against an Etag already present in the reply's headers; no code here sets one, so it must be
 * there before the handler runs.
 */
#include "base/http/file_server.h"

#include <charconv>
#include <optional>
#include <string>

#include "base/http/url.h"
#include "base/path/path.h"
#include "base/text/strings.h"

namespace tolvane::base::http {

namespace {

using embed::EmbeddedTree;

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Outcome of one conditional header, where none means it is absent or does not apply. serveContent
// acts on isFalse alone, so none and isTrue both let the request go on.
enum class Cond { none, isTrue, isFalse };

// One entity tag at the start of `s`: W/"x" or "x"; empty when malformed.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  // Returns the tag with its quotes and prefix, then the remaining text: W/"a", "b" splits into
  // W/"a" and , "b". The empty tag "" comes back as two quote characters, so it stays distinct
  // from a malformed one.
  s = trimSpace(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// A weak tag begins with W, so two identical weak tags do not match here. An empty reply Etag
// cannot match either.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags; `match` decides for each.
template <class Match>
Cond scanList(std::string_view list, Match match, Cond onStar, Cond onMatch, Cond otherwise) {
  // Each pass consumes a comma or a whole tag, or leaves the loop. A malformed tag ends the walk
  // with `otherwise`, though a match found before it has already been returned. A star answers
  // without calling `match`, so it holds even when the reply has no Etag.
  for (;;) {
    list = trimSpace(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return onStar;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) break;
    if (match(tag)) return onMatch;
    list = rest;
  }
  return otherwise;
}

Cond checkIfMatch(const Headers& reply, const Request& r) {
  auto im = r.headers().get("If-Match");
  if (im.empty()) return Cond::none;
  auto etag = reply.get("Etag");
  return scanList(im, [&](std::string_view t) { return strongMatch(t, etag); }, Cond::isTrue, Cond::isTrue,
                  Cond::isFalse);
}

// The sense is inverted from If-Match: a matching tag means the client already holds this content,
// so the condition is false. Weak comparison is enough for that.
Cond checkIfNoneMatch(const Headers& reply, const Request& r) {
  auto inm = r.headers().get("If-None-Match");
  if (inm.empty()) return Cond::none;
  auto etag = reply.get("Etag");
  return scanList(inm, [&](std::string_view t) { return weakMatch(t, etag); }, Cond::isFalse, Cond::isFalse,
                  Cond::isTrue);
}

// A false result makes serveContent ignore the Range header and send the whole file. The
// comparison is strong because the client will join the piece to bytes it already has.
Cond checkIfRange(const Headers& reply, const Request& r) {
  if (r.method() != "GET" && r.method() != "HEAD") return Cond::none;
  auto ir = r.headers().get("If-Range");
  if (ir.empty()) return Cond::none;
  auto [tag, rest] = scanETag(ir);
  if (!tag.empty()) return strongMatch(tag, reply.get("Etag")) ? Cond::isTrue : Cond::isFalse;
  return Cond::isFalse;  // a date can never match a file without a time
}

// A 304 carries no body, so the headers describing one are removed. serveContent has set
// Content-Type by this point, which makes the deletion necessary.
void writeNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  w.writeHeader(304);
}

struct Range {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// Accepts a string made up entirely of digits: signs, blanks, trailing text as in "12x" and values
// beyond 64 bits all give nullopt.
std::optional<std::uint64_t> parseNumber(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// No ranges and no error means the whole content is to be sent. noOverlap comes together with an
// error and tells a range beyond the end from a malformed one.
struct RangeResult {
  std::vector<Range> ranges;
  std::string error;  // "" when valid
  bool noOverlap = false;
};

// For a size of 1000, "bytes=0-99" gives start 0 and length 100, "bytes=-200" gives 800 and 200,
// and "bytes=900-2000" is cut to 900 and 100. One malformed item rejects the whole header.
RangeResult parseRange(std::string_view s, std::uint64_t size) {
  RangeResult out;
  if (s.empty()) return out;
  if (!s.starts_with("bytes=")) return {{}, "invalid range"};
  s.remove_prefix(6);
  bool noOverlap = false;
  while (true) {
    auto comma = s.find(',');
    auto ra = trimSpace(s.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return {{}, "invalid range"};
      auto start = trimSpace(ra.substr(0, dash));
      auto end = trimSpace(ra.substr(dash + 1));
      Range r;
      if (start.empty()) {
        // "-n": the last n bytes.
        auto n = parseNumber(end);
        if (end.empty() || !n) return {{}, "invalid range"};
        // Clamping keeps the subtraction from wrapping: the last 500 bytes of a 200-byte file are
        // all 200.
        std::uint64_t k = std::min(*n, size);
        r.start = size - k;
        r.length = size - r.start;
        out.ranges.push_back(r);
      } else {
        auto i = parseNumber(start);
        if (!i) return {{}, "invalid range"};
        // A start past the end drops this item without failing the others: with a size of 100,
        // "bytes=200-300,0-9" leaves just 0-9. It becomes an error after the loop if no range is
        // left.
        if (*i >= size) {
          noOverlap = true;
        } else {
          r.start = *i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto j = parseNumber(end);
            if (!j || r.start > *j) return {{}, "invalid range"};
            // size is at least 1 here because the start lies below it, so size - 1 cannot wrap.
            // The end is inclusive, hence the added one in the length.
            std::uint64_t last = std::min(*j, size - 1);
            r.length = last - r.start + 1;
          }
          out.ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out.ranges.empty()) return {{}, "invalid range: failed to overlap", true};
  return out;
}

std::string_view extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

void serveContent(ResponseWriter& w, const Request& r, std::string_view name, std::string_view content) {
  Headers& h = w.header();
  // A type set beforehand wins, then the file extension, and the bytes are examined last.
  if (!h.has("Content-Type")) {
    auto type = typeByExtension(extension(name));
    h.set("Content-Type", type.empty() ? detectContentType(content) : type);
  }

  // Preconditions, in the order RFC 7232 section 6 gives them.
  if (checkIfMatch(h, r) == Cond::isFalse) {
    w.writeHeader(412);
    return;
  }
  if (checkIfNoneMatch(h, r) == Cond::isFalse) {
    if (r.method() == "GET" || r.method() == "HEAD") {
      writeNotModified(w);
    } else {
      w.writeHeader(412);
    }
    return;
  }
  std::string_view rangeHeader = r.headers().get("Range");
  if (!rangeHeader.empty() && checkIfRange(h, r) == Cond::isFalse) rangeHeader = {};

  const std::uint64_t size = content.size();
  auto parsed = parseRange(rangeHeader, size);
  if (!parsed.error.empty()) {
    if (parsed.noOverlap && size == 0) {
      // Clients that send a Range with every request get the empty file.
      parsed = {};
    } else {
      if (parsed.noOverlap) h.set("Content-Range", fmt::format("bytes */{}", size));
      httpError(w, parsed.error, 416);
      return;
    }
  }
  int code = 200;
  std::string_view send = content;
  // Exactly one range gives a 206. A request for several is answered with the full content and
  // status 200.
  if (parsed.ranges.size() == 1) {
    const Range& ra = parsed.ranges.front();
    code = 206;
    send = content.substr(ra.start, ra.length);
    h.set("Content-Range", fmt::format("bytes {}-{}/{}", ra.start, ra.start + ra.length - 1, size));
  }
  h.set("Accept-Ranges", "bytes");
  if (h.get("Content-Encoding").empty()) h.set("Content-Length", std::to_string(send.size()));
  w.writeHeader(code);
  // HEAD gets the same status and headers as GET, including the length, but no body.
  if (r.method() != "HEAD") (void)w.write(send);
}

// The targets passed in are relative, so the client resolves them against the address it asked
// for. The query is carried over so that the redirect does not lose it.
void localRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.rawQuery().empty()) target.append("?").append(r.rawQuery());
  w.header().set("Location", target);
  w.writeHeader(301);
}

void listFolder(ResponseWriter& w, const EmbeddedTree::Node& dir) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& child : dir.children) {
    std::string name(child->name);
    if (child->isDir) name.push_back('/');
    std::string href = internal::escapePath(name);
    // A colon before any slash would read as a URL scheme.
    auto colon = href.find(':');
    // Without a slash, find returns npos, which is greater than any colon position, so a name like
    // "a:b" is also given the "./" prefix.
    if (colon != std::string::npos && href.find('/') > colon) {
      href.insert(0, "./");
    }
    body.append("<a href=\"").append(text::htmlEscape(href)).append("\">").append(text::htmlEscape(name)).append("</a>\n");
  }
  body.append("</pre>\n");
  (void)w.write(body);
}

}  // namespace

// The table is in lower case and the argument is lowered first, so ".PNG" is found. An unknown or
// empty extension gives an empty view; other results point at static text and outlive the call.
std::string_view typeByExtension(std::string_view ext) {
  const std::string lower = text::toLower(ext);
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& e : kTypes) {
    if (e.ext == lower) return e.type;
  }
  return {};
}

// The handler shares ownership of the tree, which keeps the nodes and the byte views passed to
// serveContent alive while it exists.
Handler fileServer(std::shared_ptr<const embed::EmbeddedTree> tree) {
  return [tree = std::move(tree)](ResponseWriter& w, Request& r) {
    std::string urlPath = r.path();
    if (urlPath.empty() || urlPath.front() != '/') urlPath.insert(0, "/");
    // Gives a folder's page a single address: "/docs/index.html" leads to "/docs/". This comes
    // before the lookup, so it applies whether or not the file exists.
    if (urlPath.ends_with("/index.html")) return localRedirect(w, r, "./");
    std::string name = path::clean(urlPath);
    const auto* node = tree->lookup(std::string_view(name).substr(1));
    if (node == nullptr) return notFound(w, r);
    if (node->isDir) {
      // Relative links resolve against the last slash, so a folder's address must end in one:
      // "/docs" is sent to "docs/". The test uses the path as requested, not the cleaned name.
      if (!urlPath.ends_with('/')) return localRedirect(w, r, path::base(urlPath) + "/");
    } else if (urlPath.ends_with('/')) {
      // The opposite case: "/a.txt/" is sent to "../a.txt", which the client resolves to "/a.txt".
      return localRedirect(w, r, "../" + path::base(urlPath));
    }
    if (node->isDir) {
      // The root node has an empty path, and joining it with a slash would produce a leading slash
      // that lookup names do not carry.
      const auto* index = tree->lookup(node->path.empty() ? std::string("index.html")
                                                          : std::string(node->path) + "/index.html");
      if (index == nullptr || index->isDir) return listFolder(w, *node);
      node = index;
    }
    serveContent(w, r, node->name, node->bytes);
  };
}

}  // namespace tolvane::base::http
