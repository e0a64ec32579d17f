// Writing replies: the response writer interface, its optional
// capabilities, handlers and middleware, and the small helpers every handler
// leans on.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/headers.h"
#include "base/http/request.h"

namespace tolvane::base::http {

// "http: connection has been hijacked": the writer was used after the
// connection was taken over.
extern const ErrorKind errHijacked;
// "http: request method or response status code does not allow body".
extern const ErrorKind errBodyNotAllowed;
// "http: wrote more than the declared Content-Length".
extern const ErrorKind errContentLength;

// Offered by writers that can send what is buffered before the handler
// returns (the reply then goes out chunked unless a Content-Length was set).
class Flusher {
 public:
  virtual ~Flusher() = default;
  // Sends the status line, headers and buffered body now. Failures surface
  // on the next write.
  virtual void flush() = 0;
};

// A connection taken over from the server: the socket and whatever the
// server had already read past the request's header block. Owns the socket
// until `release` hands it on; closes it when destroyed otherwise.
class HijackedConn {
 public:
  HijackedConn(int fd, std::string buffered, std::string remoteAddr)
      : fd_(fd), buffered_(std::move(buffered)), remoteAddr_(std::move(remoteAddr)) {}
  HijackedConn(HijackedConn&& o) noexcept;
  HijackedConn& operator=(HijackedConn&& o) noexcept;
  HijackedConn(const HijackedConn&) = delete;
  HijackedConn& operator=(const HijackedConn&) = delete;
  ~HijackedConn();

  // The socket descriptor (blocking mode), or -1 once released.
  int fd() const { return fd_; }
  // Gives up ownership of the socket and returns it.
  int release();
  // Bytes the client sent after the request header that the server already
  // read from the socket.
  const std::string& buffered() const { return buffered_; }
  const std::string& remoteAddr() const { return remoteAddr_; }

 private:
  int fd_ = -1;
  std::string buffered_;
  std::string remoteAddr_;
};

// Offered by the server's own writer: takes the connection over, for a
// WebSocket upgrade. Fails once any part of the reply has been written or
// buffered. Afterwards the writer and the request body refuse all use, and
// the server neither reads, writes, closes nor waits for the connection.
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  virtual Result<HijackedConn> hijack() = 0;
};

// Where a handler writes its reply.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply headers; change them before the status is written.
  virtual Headers& header() = 0;
  // Sets the status. The first call wins; later calls are ignored. A code
  // outside 100..999 is a programming fault (throws std::invalid_argument).
  virtual void writeHeader(int status) = 0;
  // Appends body bytes, writing status 200 first when none was set.
  virtual Result<std::size_t> write(std::string_view data) = 0;
  // The flushing capability, or nullptr when this writer does not offer it.
  virtual Flusher* flusher() { return nullptr; }
  // The take-over capability, or nullptr when this writer does not offer it.
  virtual Hijacker* hijacker() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The reason phrase of a status code ("Not Found"); "" when unknown.
std::string_view statusText(int code);

// Replies with a plain-text error: drops "Content-Length", sets
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options:
// nosniff", writes `code`, then `text` and a newline.
void httpError(ResponseWriter& w, std::string_view text, int code);

// httpError(w, "404 page not found", 404).
void notFound(ResponseWriter& w, const Request& r);

// Redirects to `location` with `code` (301, 302, 303, 307, 308). A relative
// location is resolved against the request path and cleaned (a trailing
// slash kept). For GET and HEAD without a content type set, the reply is
// "text/html; charset=utf-8", and a GET gets a short link as its body.
void redirect(ResponseWriter& w, const Request& r, std::string_view location, int code);

// Strips `prefix` from the request path (and raw path) before calling
// `next`; a request whose path lacks the prefix gets notFound.
Handler stripPrefix(std::string prefix, Handler next);

// The media type of `data` judged from its first 512 bytes, for replies
// whose handler set none: recognised signatures (HTML, XML, PDF, images,
// archives, fonts, WebAssembly), then "text/plain; charset=utf-8" for
// text without binary bytes, else "application/octet-stream".
std::string_view detectContentType(std::string_view data);

}  // namespace tolvane::base::http
