// The outbound HTTP client: one request at a time over libcurl, bounded by a
// Context.
//
// What it does the way a browser-grade client does:
//   - TLS 1.2 or later, certificates checked against the system roots;
//     SSL_CERT_FILE and SSL_CERT_DIR replace the default file and directories
//     when set (never is verification switched off);
//   - proxies from HTTP_PROXY / HTTPS_PROXY / NO_PROXY (upper case first,
//     then lower case), never for "localhost", loopback addresses or Unix
//     sockets;
//   - at most 10 redirects: 301, 302 and 303 turn any method but GET and HEAD
//     into GET without a body, 307 and 308 repeat method and body (a streamed
//     body cannot be repeated: the redirect response is returned instead);
//     Authorization, Cookie, Cookie2 and WWW-Authenticate go only to the
//     first request's host and its subdomains;
//   - "Accept-Encoding: gzip" offered and the body decompressed, unless the
//     caller sets Accept-Encoding itself; the body cap counts decompressed
//     bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/headers.h"

namespace tolvane::base::http {

// A response body grew past ClientRequest::maxResponseBytes:
// "http: response body too large".
extern const ErrorKind errResponseTooLarge;
// More than 10 redirects: `Get "url": stopped after 10 redirects`.
extern const ErrorKind errTooManyRedirects;
// A request header value holding CR, LF or NUL, or a name that is not a
// token: `invalid header field value for "Authorization"`.
extern const ErrorKind errInvalidHeaderValue;

struct Response {
  int status = 0;
  // The reason phrase of the status line as the server wrote it ("Bad
  // Request"), or the standard text of the status when the server sent none
  // ("" for a code without one).
  std::string reason;
  Headers headers;
  // The whole (decompressed) body, unless ClientRequest::onBody took it.
  std::string body;

  // The status line without its protocol: "400 Bad Request", or "299" alone
  // when there is no reason phrase.
  std::string statusLine() const;
};

inline constexpr std::size_t kNoResponseLimit = std::numeric_limits<std::size_t>::max();

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The request body.
  std::string body;
  // A streamed request body instead of `body`: fills the buffer and returns
  // the byte count, 0 at the end; an error aborts the request. Sent with
  // `bodySize` as Content-Length, or chunked when that is negative.
  std::function<Result<std::size_t>(char* buffer, std::size_t size)> bodyReader;
  std::int64_t bodySize = -1;

  // Connect to this Unix socket instead of the URL's host (the URL still
  // gives the Host header and path): "http://localhost/v1.43/info".
  std::string unixSocketPath;
  // Body bytes accepted after decompression; a body of exactly this size
  // passes, a longer one fails with errResponseTooLarge (see
  // truncateResponse).
  std::size_t maxResponseBytes = kNoResponseLimit;
  // With maxResponseBytes: keep the body's first maxResponseBytes bytes and
  // stop reading there, instead of failing. The rest is never read, so a
  // huge reply costs no more than the part kept.
  bool truncateResponse = false;
  // Streams the final response's body: called for each chunk as it arrives,
  // with the status and headers in `head` (whose body stays empty).
  // Response::body then stays empty. An error aborts the transfer and
  // `send` returns it.
  std::function<Result<void>(const Response& head, std::string_view chunk)> onBody;
  // Limit on connecting (TCP and TLS handshakes); zero means no limit of
  // its own (the context's deadline still applies).
  Duration connectTimeout{};
  // Whether redirects are followed (see above). False hands every 3xx
  // answer back as it is, for callers that relay answers.
  bool followRedirects = true;
  // Whether gzip is offered and the body decompressed when Accept-Encoding
  // is not set (see above). False sends only the caller's headers and hands
  // the body over exactly as it came, Content-Length and encoding intact.
  bool decodeBody = true;
};

// Refuses a header value holding CR, LF or NUL, and a name that is not an
// HTTP token (errInvalidHeaderValue, naming the first such field: `invalid
// header field value for "X"`, `invalid header field name "X Y"`): written
// out, either would end its header line early and let the rest stand as
// headers of its own. Callers
// that build a request from outside values check it before sending; `send`
// checks it too.
Result<> checkHeaderValues(const Headers& headers);

// Sends the request and returns the final response (any status: a 404 is a
// response, not an error). libcurl is opened by the first call (a console
// that never calls out never loads it); when it cannot be, that call and
// every later one fail with `Get "url": cannot load libcurl.so.4: ...`
// (kind dl::errLibraryUnavailable), sending nothing. Errors read like `Get "http://x/": ...`; when the
// context ends first the error wraps the context's, so
// `isOrWraps(errContextDeadlineExceeded)` tells a time-out. A request whose
// headers checkHeaderValues refuses is never sent. Blocks the calling
// thread; safe to call from many threads at once.
Result<Response> send(const Context& ctx, ClientRequest request);

}  // namespace tolvane::base::http
