// In-memory replies and requests, for testing handlers without a socket.
#pragma once

#include <string>
#include <string_view>

#include "base/http/headers.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace tolvane::base::http {

// A ResponseWriter that records what a handler wrote. It offers flushing
// (recorded in `flushed`) but not taking over the connection.
class ResponseRecorder final : public ResponseWriter, public Flusher {
 public:
  Headers& header() override { return header_; }
  void writeHeader(int status) override;
  Result<std::size_t> write(std::string_view data) override;
  Flusher* flusher() override { return this; }
  void flush() override;

  // The status written; 200 when the handler wrote none.
  int status() const { return status_; }
  // The headers as they were when the status was written (later changes are
  // not part of the reply), or the live headers when none was written yet.
  const Headers& headers() const { return wroteHeader_ ? snapshot_ : header_; }
  const std::string& body() const { return body_; }
  bool wroteHeader() const { return wroteHeader_; }
  bool flushed() const { return flushed_; }

 private:
  Headers header_;
  Headers snapshot_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool flushed_ = false;
  std::string body_;
};

// A request as the server would hand it to a handler: `target` in origin
// form ("/api/x?y=1") or absolute form ("http://host/x"); host
// "example.com" unless the target names one; remote address
// "192.0.2.1:1234"; HTTP/1.1; a background context; `body` as its body.
// A malformed target is a programming fault (throws std::invalid_argument).
Request newRequest(std::string_view method, std::string_view target, std::string body = {});

}  // namespace tolvane::base::http
