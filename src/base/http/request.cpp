/*
 * Holds a request's target, cookies, path variables and body. setTarget splits and decodes the
 * target, and the query is parsed only when first asked for. The body comes from a replaceable
 * source that signals its end by reading 0 bytes; it can be read piece by piece or collected whole
 * under a cap, and both ways use up the same source.
 */
#include "base/http/request.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/http/cookie.h"

namespace tolvane::base::http {

const ErrorKind errBodyTooLarge{"http: request body too large"};

namespace {

class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> readSome(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace

Request::Request() : context_(Context::background()) {}
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

const QueryValues& Request::queryValues() const {
  // The result is kept until setTarget drops it, so the returned reference does not outlast a new
  // target.
  if (!query_) query_ = parseQuery(rawQuery_);
  return *query_;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  if (!headers_.has("Cookie")) return std::nullopt;
  for (auto& [k, v] : readCookies(headers_)) {
    if (k == name) return std::move(v);
  }
  return std::nullopt;
}

std::string_view Request::pathVar(std::string_view name) const {
  for (const auto& [k, v] : pathVars_) {
    if (k == name) return v;
  }
  return {};
}

// Changes no member until all checks have passed, so a refused target leaves the request as it
// was.
Result<> Request::setTarget(std::string_view target) {
  if (target.empty()) return fail("invalid request target");
  std::string_view rest = target;
  std::string host;
  if (target == "*") {
    path_ = rawPath_ = "*";
    rawQuery_.clear();
    requestURI_ = "*";
    query_.reset();
    return {};
  }
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority path.
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return fail("invalid request target");
    for (char c : target.substr(0, scheme)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return fail("invalid request target");
      }
    }
    rest = target.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    host.assign(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  // The query is split off before decoding, so an escaped "%3F" stays part of the path.
  auto q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  auto decoded = internal::pathUnescape(rawPath);
  if (!decoded) return fail("invalid URL escape in request target");
  path_ = std::move(*decoded);
  rawPath_.assign(rawPath);
  if (q == std::string_view::npos) {
    rawQuery_.clear();
  } else {
    rawQuery_.assign(rest.substr(q + 1));
  }
  requestURI_.assign(target);
  if (!host.empty()) host_ = std::move(host);
  // A query parsed from the former target would otherwise still be returned.
  query_.reset();
  return {};
}

void Request::setPath(std::string path) {
  rawPath_ = internal::escapePath(path);
  path_ = std::move(path);
}

void Request::setBody(std::string body) {
  // The size has to be taken before the body is moved away.
  contentLength_ = static_cast<std::int64_t>(body.size());
  body_ = std::make_unique<StringBody>(std::move(body));
}

Result<std::size_t> Request::readSome(char* buf, std::size_t n) {
  // A request without a body reads as one that has already ended.
  if (!body_) return std::size_t{0};
  return body_->readSome(buf, n);
}

void Request::noteBodyTooLarge() {
  if (body_) body_->noteTooLarge();
}

Result<std::string> Request::readBody(std::size_t cap) {
  auto tooLarge = [this] {
    if (body_) body_->noteTooLarge();
    return fail(errBodyTooLarge, "http: request body too large");
  };
  // An unknown length (-1) passes here and is checked by the loop instead.
  if (contentLength_ > 0 && static_cast<std::uint64_t>(contentLength_) > cap) return tooLarge();
  std::string out;
  if (!body_) return out;
  // Read up to one byte past the cap: that byte is what tells "exactly cap"
  // from "too large".
  const std::size_t limit = cap == std::numeric_limits<std::size_t>::max() ? cap : cap + 1;
  if (contentLength_ > 0) out.reserve(static_cast<std::size_t>(contentLength_));
  constexpr std::size_t kChunk = 32 * 1024;
  for (;;) {
    std::size_t want = std::min(kChunk, limit - out.size());
    if (want == 0) return tooLarge();
    std::size_t old = out.size();
    // Grown by the most a read may return, then cut back to what actually came.
    out.resize(old + want);
    auto n = body_->readSome(out.data() + old, want);
    if (!n) {
      out.resize(old);
      return std::unexpected(n.error());
    }
    out.resize(old + *n);
    if (*n == 0) break;
  }
  if (out.size() > cap) return tooLarge();
  return out;
}

}  // namespace tolvane::base::http
