// The server's own ResponseWriter: buffers, frames and sends one reply on
// the thread that runs the handler. Internal to src/base/http.
//
// The body is held back up to kReplyBufferBytes, so a reply that fits goes
// out in one write with a Content-Length; a larger one (or a flush) streams
// chunked, or as-is under a Content-Length the handler set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/response.h"

namespace tolvane::base::http::internal {

class Conn;

class ReplyWriter final : public ResponseWriter, public Flusher, public Hijacker {
 public:
  // `head` and `body` are the connection's own buffers, reused from reply
  // to reply.
  ReplyWriter(Conn& c, Request& r, std::string& head, std::string& body);

  Headers& header() override { return header_; }
  void writeHeader(int status) override;
  Result<std::size_t> write(std::string_view data) override;
  Flusher* flusher() override { return this; }
  Hijacker* hijacker() override { return this; }
  void flush() override;
  Result<HijackedConn> hijack() override;

  // After the handler: sends what is left and ends the body.
  void finish();
  // The handler threw `what`: logged, and answered 500 when nothing was sent
  // yet; otherwise the reply is cut short.
  void panic(std::string_view what);
  bool keepAlive() const { return !closeAfter_; }
  // Unread request bytes were left behind: close gently.
  bool linger() const { return linger_; }
  bool hijacked() const { return hijacked_; }

 private:
  Result<> sendOut(bool final, std::string_view extra);
  void buildHead(bool final, std::string_view firstBytes);

  Conn& c_;
  Request& req_;
  const bool isHead_;
  Headers header_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool linger_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  std::optional<Error> writeErr_;
  std::int64_t declared_ = -1;
  std::uint64_t written_ = 0;
  std::string& buf_;
  std::string& head_;
};

}  // namespace tolvane::base::http::internal
