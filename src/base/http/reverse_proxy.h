// A streaming reverse proxy to one HTTP/1.1 server on a Unix-domain socket.
//
// A request is passed on with its method, raw target (path and query exactly
// as the client sent them), headers and body; the answer is relayed as the
// upstream writes it: status, headers, and a body flushed to the client
// chunk by chunk, so streams (logs, events) reach the client as they come.
// An upstream answering 101 takes the client's connection over: the
// proxy writes the 101 head to the client and then copies bytes both ways
// until the upstream closes (a client that half-closes has its half-close
// passed on). There is no overall time limit; a forward ends when either
// side goes away or the request's context ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace tolvane::base::http {

// Called instead of writing a reply when the upstream cannot be reached or
// fails before any part of its answer was relayed; the error reads like
// "dial unix /run/docker.sock: connect: no such file or directory". After
// part of an answer went out, a failure cuts the client's connection
// instead.
using ReverseProxyErrorHandler = std::function<void(ResponseWriter&, Request&, const Error&)>;

class UnixReverseProxy {
 public:
  // `socketPath`: the upstream's socket; `host`: the Host header sent
  // upstream. Without an error handler a failure answers 502 with an empty
  // body.
  UnixReverseProxy(std::string socketPath, std::string host, ReverseProxyErrorHandler onError = {});

  // Forwards `r`. With `body` the request carries those bytes instead of
  // its own (Content-Length set to their count); otherwise its own body is
  // streamed on, with its Content-Length, or chunked when it had none.
  // Blocks until the exchange (or the spliced connection) ends. One
  // upstream connection per call.
  void serve(ResponseWriter& w, Request& r, const std::optional<std::string>& body = std::nullopt) const;

  const std::string& socketPath() const { return socketPath_; }

 private:
  std::string socketPath_;
  std::string host_;
  ReverseProxyErrorHandler onError_;
};

}  // namespace tolvane::base::http
