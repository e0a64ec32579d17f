/*
 * Helpers that handlers use to answer: error replies, redirects, prefix stripping and a guess at
 * the media type, plus the ownership rules of a taken-over socket. The reply helpers go through
 * the ResponseWriter interface alone and keep one order, headers, then status, then body, because
 * header changes must come before the status. They discard the result of the body write, so a
 * caller does not learn that it failed.
 */
#include "base/http/response.h"

#include <unistd.h>

#include <array>
#include <utility>

#include "base/http/url.h"
#include "base/path/path.h"
#include "base/text/strings.h"

namespace tolvane::base::http {

const ErrorKind errHijacked{"http: connection has been hijacked"};
const ErrorKind errBodyNotAllowed{"http: request method or response status code does not allow body"};
const ErrorKind errContentLength{"http: wrote more than the declared Content-Length"};

// The source is left with -1, so exactly one of the two objects closes the socket.
HijackedConn::HijackedConn(HijackedConn&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buffered_(std::move(o.buffered_)),
      remoteAddr_(std::move(o.remoteAddr_)) {}

HijackedConn& HijackedConn::operator=(HijackedConn&& o) noexcept {
  // Without this check a self-move would close the very socket the object is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    buffered_ = std::move(o.buffered_);
    remoteAddr_ = std::move(o.remoteAddr_);
  }
  return *this;
}

HijackedConn::~HijackedConn() {
  if (fd_ >= 0) ::close(fd_);
}

int HijackedConn::release() { return std::exchange(fd_, -1); }

std::string_view statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void httpError(ResponseWriter& w, std::string_view text, int code) {
  Headers& h = w.header();
  // A length set earlier by the handler would describe a different body from the one written
  // below.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text).push_back('\n');
  (void)w.write(body);
}

void notFound(ResponseWriter& w, const Request&) { httpError(w, "404 page not found", 404); }

namespace {

// Tells a location that stands alone from one to resolve against the request path. "//host/x" and
// "mailto:x" count as absolute; "/a:b" does not, because the slash comes before the colon, nor
// does "1a:b", because a scheme must begin with a letter.
bool hasSchemeOrHost(std::string_view url) {
  if (url.starts_with("//")) return true;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto stop = url.find_first_of("/?#");
  if (stop != std::string_view::npos && stop < colon) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// Only bytes from 0x80 up are escaped, so "é" in UTF-8 becomes "%C3%A9", while a "%20" already
// present stays as it is and is not escaped twice.
std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

void redirect(ResponseWriter& w, const Request& r, std::string_view location, int code) {
  std::string url(location);
  if (!hasSchemeOrHost(url)) {
    std::string_view oldPath = r.path().empty() ? std::string_view("/") : std::string_view(r.path());
    // A location without a leading slash is taken relative to the directory of the request path:
    // on "/a/b", "../c?x=1" becomes "/a/../c?x=1". A request path with no slash at all, such as
    // "*", adds nothing in front.
    if (url.empty() || url.front() != '/') {
      auto slash = oldPath.rfind('/');
      std::string dir(slash == std::string_view::npos ? std::string_view{} : oldPath.substr(0, slash + 1));
      url = dir + url;
    }
    // The query is set aside while the path is cleaned, so dots and slashes inside it stay
    // untouched.
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Noted before cleaning, which may drop the slash; the second test avoids doubling it when the
    // result is "/".
    bool trailing = !url.empty() && url.back() == '/';
    url = path::clean(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  Headers& h = w.header();
  // Read before the code below sets a type itself; the later choice to write a body depends on
  // what the handler had set.
  bool hadType = h.has("Content-Type");
  h.set("Location", hexEscapeNonASCII(url));
  if (!hadType && (r.method() == "GET" || r.method() == "HEAD")) {
    h.set("Content-Type", "text/html; charset=utf-8");
  }
  w.writeHeader(code);
  if (!hadType && r.method() == "GET") {
    std::string body = "<a href=\"" + text::htmlEscape(url) + "\">" + std::string(statusText(code)) + "</a>.\n\n";
    (void)w.write(body);
  }
}

Handler stripPrefix(std::string prefix, Handler next) {
  if (prefix.empty()) return next;
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!r.path().starts_with(prefix)) {
      notFound(w, r);
      return;
    }
    // For prefix "/files", the path "/files/a b" becomes "/a b" and the raw path "/files/a%20b"
    // becomes "/a%20b". setPath also rewrites the raw path, so setRawPath has to come second, here
    // and when restoring. If the raw path spells the prefix with escapes and does not match, the
    // form setPath derived stays. Both old values are put back after next returns, so wrappers
    // outside see the original request.
    std::string oldPath = r.path();
    std::string oldRaw = r.rawPath();
    r.setPath(oldPath.substr(prefix.size()));
    if (oldRaw.starts_with(prefix)) r.setRawPath(oldRaw.substr(prefix.size()));
    next(w, r);
    r.setPath(std::move(oldPath));
    r.setRawPath(std::move(oldRaw));
  };
}

std::string_view detectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);

  auto startsWith = [&](std::string_view sig) { return data.starts_with(sig); };
  // Markup signatures may follow white space and are matched ignoring case,
  // then must be followed by a blank or ">".
  std::string_view trimmed = data;
  while (!trimmed.empty() && (trimmed.front() == '\t' || trimmed.front() == '\n' || trimmed.front() == '\x0c' ||
                              trimmed.front() == '\r' || trimmed.front() == ' ')) {
    trimmed.remove_prefix(1);
  }
  auto markup = [&](std::string_view sig) {
    // One byte beyond the signature is needed, since the terminator is examined next.
    if (trimmed.size() < sig.size() + 1) return false;
    if (!equalFold(trimmed.substr(0, sig.size()), sig)) return false;
    char next = trimmed[sig.size()];
    return next == ' ' || next == '>';
  };
  // The terminator rule keeps short tags from matching longer ones: "<BR>" fails against "<B"
  // because "R" follows, and matches its own entry instead.
  static constexpr std::array<std::string_view, 17> kHtml = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : kHtml) {
    if (markup(sig)) return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (startsWith("%PDF-")) return "application/pdf";
  if (startsWith("%!PS-Adobe-")) return "application/postscript";
  // Byte order marks are tested before the scan for binary bytes, because ASCII text in UTF-16 is
  // full of zero bytes and would be taken for binary there.
  if (startsWith("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (startsWith("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (startsWith("GIF87a") || startsWith("GIF89a")) return "image/gif";
  if (startsWith("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (startsWith("\xFF\xD8\xFF")) return "image/jpeg";
  // The four bytes after "RIFF" are skipped; the compared text fills offsets 8 to 13, hence the
  // minimum of 14.
  if (data.size() >= 14 && startsWith("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (startsWith(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (startsWith("BM")) return "image/bmp";
  if (startsWith("wOFF")) return "font/woff";
  if (startsWith("wOF2")) return "font/woff2";
  if (startsWith("\x1F\x8B\x08")) return "application/x-gzip";
  if (startsWith("PK\x03\x04")) return "application/zip";
  // The length is given because the signature starts with a zero byte, which would end a C string.
  // The literal is split because "a" is a hex digit and would otherwise join the escape.
  if (startsWith(std::string_view("\x00" "asm", 4))) return "application/wasm";
  // Tab, line feed, form feed, carriage return and escape (0x1B) are let through, as are bytes
  // from 0x80 up, so UTF-8 counts as text. Empty data reaches the end and is reported as plain
  // text.
  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tolvane::base::http
