// An HTTP request as a handler sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/headers.h"
#include "base/http/url.h"

namespace tolvane::base::http {

// "http: request body too large": a body read with a cap went past it.
extern const ErrorKind errBodyTooLarge;

// Where a request's body comes from. The server supplies one backed by the
// connection; tests use an in-memory one.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `n` bytes into `buf`; 0 means the body has ended.
  virtual Result<std::size_t> readSome(char* buf, std::size_t n) = 0;
  // Told that the handler refused the body as too large, so whatever is left
  // of it must not be read as the next request.
  virtual void noteTooLarge() {}
};

// A request. It belongs to the one thread that runs its handler; nothing in
// it is synchronised.
class Request {
 public:
  // A GET of "/" with no body, a background context and no headers.
  Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  // The method exactly as sent ("GET", "POST", ...).
  const std::string& method() const { return method_; }
  // The percent-decoded path ("/files/a b"); "*" for "OPTIONS *".
  const std::string& path() const { return path_; }
  // The path exactly as sent ("/files/a%20b").
  const std::string& rawPath() const { return rawPath_; }
  // The query without "?" exactly as sent; "" when there is none.
  const std::string& rawQuery() const { return rawQuery_; }
  // The request target exactly as sent ("/files/a%20b?x=1").
  const std::string& requestURI() const { return requestURI_; }
  // The minor HTTP version: 1 for HTTP/1.1, 0 for HTTP/1.0.
  int protoMinor() const { return protoMinor_; }

  // The first decoded value of query parameter `key`, or "" when absent.
  std::string_view query(std::string_view key) const { return queryValues().get(key); }
  // Every decoded value of `key`.
  std::vector<std::string_view> queryValues(std::string_view key) const {
    return queryValues().values(key);
  }
  bool hasQuery(std::string_view key) const { return queryValues().has(key); }
  // All query parameters, parsed once on first use.
  const QueryValues& queryValues() const;

  // Request headers. Mutable so that guards can replace what later handlers
  // read (for example "X-Username").
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

  // The value of the first cookie named `name`, if any.
  std::optional<std::string> cookie(std::string_view name) const;

  // The host the client asked for: the Host header (or the host of an
  // absolute request target), port included when sent.
  const std::string& host() const { return host_; }
  // The peer as "ip:port" ("[::1]:port" for IPv6, IPv4-mapped addresses
  // shown as IPv4); "@" for a Unix-domain socket.
  const std::string& remoteAddr() const { return remoteAddr_; }
  // Always false: this server speaks plain HTTP only.
  bool isTLS() const { return false; }
  // The declared body length; -1 when unknown (chunked), 0 without a body.
  std::int64_t contentLength() const { return contentLength_; }

  // The request's context: it ends when the client goes away, when the
  // server is closed, or when the handler returns. A handler may derive a
  // context from it and install that one.
  const Context& context() const { return context_; }
  void setContext(Context ctx) { context_ = std::move(ctx); }

  // A variable the router matched ("id" for "/users/{id}"), or "".
  std::string_view pathVar(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& pathVars() const { return pathVars_; }
  void setPathVars(std::vector<std::pair<std::string, std::string>> vars) {
    pathVars_ = std::move(vars);
  }

  // Reads the rest of the body. A body longer than `cap` bytes fails with
  // errBodyTooLarge (a body of exactly `cap` bytes passes); the connection
  // is then not reused.
  Result<std::string> readBody(std::size_t cap);
  // Reads up to `n` bytes of the body; 0 means it has ended.
  Result<std::size_t> readSome(char* buf, std::size_t n);
  // For readers that apply a cap of their own through readSome: the body
  // went past it, so what is left of it must not be read as the next
  // request (the connection is not reused).
  void noteBodyTooLarge();

  // Building requests (the server, tests and wrappers such as a prefix
  // stripper use these).
  void setMethod(std::string method) { method_ = std::move(method); }
  // Parses an origin-form ("/p?q"), absolute-form ("http://h/p?q") or "*"
  // target; fails on a malformed percent escape or any other form.
  Result<> setTarget(std::string_view target);
  // Replaces the decoded path; the raw path becomes its escaped form.
  void setPath(std::string path);
  void setRawPath(std::string rawPath) { rawPath_ = std::move(rawPath); }
  void setProtoMinor(int minor) { protoMinor_ = minor; }
  void setHost(std::string host) { host_ = std::move(host); }
  void setRemoteAddr(std::string addr) { remoteAddr_ = std::move(addr); }
  void setContentLength(std::int64_t n) { contentLength_ = n; }
  void setBodySource(std::unique_ptr<BodySource> body) { body_ = std::move(body); }
  // An in-memory body; sets the content length too.
  void setBody(std::string body);

 private:
  std::string method_ = "GET";
  std::string path_ = "/";
  std::string rawPath_ = "/";
  std::string rawQuery_;
  std::string requestURI_ = "/";
  int protoMinor_ = 1;
  Headers headers_;
  std::string host_;
  std::string remoteAddr_;
  std::int64_t contentLength_ = 0;
  Context context_;
  std::vector<std::pair<std::string, std::string>> pathVars_;
  std::unique_ptr<BodySource> body_;
  mutable std::optional<QueryValues> query_;
};

}  // namespace tolvane::base::http
