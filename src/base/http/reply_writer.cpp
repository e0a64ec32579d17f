/*
 * Turns what a handler writes into one HTTP reply. Writes collect in a buffer until it would
 * overflow, the handler flushes or finish() runs; each of these goes through sendOut, which builds
 * the head on its first call and so fixes the framing for the rest of the reply. Until then
 * panic() can still replace the whole reply, and afterwards it can only cut it short. A failed
 * send is remembered, and later writes return the same error.
 */
#include "base/http/reply_writer.h"

#include <sys/uio.h>

#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "base/http/connection.h"
#include "base/http/cookie.h"
#include "base/http/server_impl.h"
#include "base/http/server.h"
#include "base/http/socket_io.h"
#include "base/log.h"

namespace tolvane::base::http::internal {

namespace {

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// "Date" values change once a second; format each second once per thread.
std::string_view currentDate() {
  // Per thread, so no lock is needed. The returned view points into `cached` and holds until the
  // same thread asks again in another second.
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  std::time_t sec = std::chrono::system_clock::to_time_t(now);
  if (sec != cachedSecond) {
    cachedSecond = sec;
    cached = httpDate(now);
  }
  return cached;
}

}  // namespace

ReplyWriter::ReplyWriter(Conn& c, Request& r, std::string& head, std::string& body)
    : c_(c), req_(r), isHead_(r.method() == "HEAD"), buf_(body), head_(head) {
  // The buffers may still hold the last reply on this connection.
  buf_.clear();
  head_.clear();
  // HTTP/1.0 closes the connection unless the client asks to keep it; later minor versions keep it
  // unless the client asks to close.
  if (r.protoMinor() == 0) {
    closeAfter_ = !headerHasToken(r.headers(), "Connection", "keep-alive");
  } else {
    closeAfter_ = headerHasToken(r.headers(), "Connection", "close");
  }
}

void ReplyWriter::writeHeader(int status) {
  if (status < 100 || status > 999) {
    throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", status));
  }
  if (hijacked_) {
    log::print("http: response.WriteHeader on hijacked connection");
    return;
  }
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
  // The length is read once, here, so a header set later does not reach `declared_`. The number
  // must fill the whole value: "12x", "-5" and a number too large for 64 bits are logged and
  // removed, and buildHead then frames the body as if no length had been set.
  if (auto cl = header_.get("Content-Length"); !cl.empty()) {
    std::int64_t v = -1;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && end == cl.data() + cl.size() && v >= 0) {
      declared_ = v;
    } else {
      log::printf("http: invalid Content-Length of \"{}\"", cl);
      header_.del("Content-Length");
    }
  }
}

Result<std::size_t> ReplyWriter::write(std::string_view data) {
  if (hijacked_) return fail(errHijacked, "http: connection has been hijacked");
  if (!wroteHeader_) writeHeader(200);
  if (data.empty()) return std::size_t{0};
  if (!bodyAllowedForStatus(status_)) return fail(errBodyNotAllowed, std::string(errBodyNotAllowed.name));
  if (writeErr_) return std::unexpected(*writeErr_);
  // Data that would pass the declared length is refused as a whole: with 10 declared and 8
  // written, a write of 3 fails and the count stays at 8.
  if (declared_ >= 0 && written_ + data.size() > static_cast<std::uint64_t>(declared_)) {
    return fail(errContentLength, std::string(errContentLength.name));
  }
  written_ += data.size();
  // A HEAD reply counts its bytes but keeps none; the count can still become the Content-Length.
  if (isHead_) return data.size();
  if (buf_.size() + data.size() <= kReplyBufferBytes) {
    buf_.append(data);
    return data.size();
  }
  // What is buffered and the new data leave in one send, so large data is not copied into the
  // buffer first.
  if (auto ok = sendOut(false, data); !ok) return std::unexpected(ok.error());
  return data.size();
}

void ReplyWriter::flush() {
  if (hijacked_ || writeErr_) return;
  if (!wroteHeader_) writeHeader(200);
  // Once the head is out, a flush with an empty buffer has nothing to send.
  if (!committed_ || !buf_.empty()) (void)sendOut(false, {});
}

Result<HijackedConn> ReplyWriter::hijack() {
  if (hijacked_) return fail(errHijacked, "http: connection has been hijacked");
  if (wroteHeader_ || committed_) return fail("http: cannot take over a connection whose reply was started");
  auto conn = c_.hijack();
  // Set only on success, so after a failed takeover the handler can still send a normal reply.
  if (conn) hijacked_ = true;
  return conn;
}

void ReplyWriter::finish() {
  if (hijacked_) return;
  // Sending nothing more leaves out the last chunk, which is how the client can tell that a
  // chunked reply was broken off.
  if (aborted_) {
    closeAfter_ = true;
    return;
  }
  if (!wroteHeader_) writeHeader(200);
  if (writeErr_) {
    closeAfter_ = true;
    return;
  }
  (void)sendOut(true, {});
  if (declared_ >= 0 && !isHead_ && bodyAllowedForStatus(status_) &&
      written_ < static_cast<std::uint64_t>(declared_)) {
    closeAfter_ = true;  // the client still waits for bytes that will never come
  }
}

void ReplyWriter::panic(std::string_view what) {
  log::printf("http: panic serving {}: {}", c_.remote(), what);
  if (hijacked_) return;
  closeAfter_ = true;
  if (committed_) {
    aborted_ = true;  // cut the reply short so the client sees it broke
    return;
  }
  // Nothing was sent yet, so everything the handler set is dropped and the error reply starts
  // afresh. `closeAfter_` stays true, and what httpError leaves in the buffer still needs finish()
  // to go out.
  header_.clear();
  buf_.clear();
  wroteHeader_ = false;
  status_ = 200;
  declared_ = -1;
  written_ = 0;
  httpError(*this, statusText(500), 500);
}

Result<> ReplyWriter::sendOut(bool final, std::string_view extra) {
  // Six is the maximum: head, chunk size, buffer, extra data, the line end of the chunk and the
  // last chunk.
  std::array<iovec, 6> parts;
  std::size_t n = 0;
  if (!committed_) {
    // Has to run before the lines below, since it decides whether the body is chunked. The content
    // type is guessed from the buffer when it holds anything, because those bytes go out first.
    buildHead(final, buf_.empty() ? extra : std::string_view(buf_));
    parts[n++] = iov(head_);
  }
  char sizeLine[24];
  const std::size_t bodyLen = buf_.size() + extra.size();
  if (bodyLen > 0) {
    if (chunked_) {
      // The chunk size is in hex and covers both pieces: 5000 bytes give "1388".
      auto r = fmt::format_to_n(sizeLine, sizeof sizeLine, "{:x}\r\n", bodyLen);
      parts[n++] = iov(std::string_view(sizeLine, r.size));
    }
    if (!buf_.empty()) parts[n++] = iov(buf_);
    if (!extra.empty()) parts[n++] = iov(extra);
    if (chunked_) parts[n++] = iov("\r\n");
  }
  if (final && chunked_) parts[n++] = iov("0\r\n\r\n");
  if (n == 0) return {};
  auto ec = c_.sendAll(std::span<iovec>(parts.data(), n));
  buf_.clear();
  if (ec) {
    writeErr_ = netError("write", ec);
    closeAfter_ = true;
    return std::unexpected(*writeErr_);
  }
  return {};
}

void ReplyWriter::buildHead(bool final, std::string_view firstBytes) {
  committed_ = true;
  // Comes before the Connection header is chosen below, because a request body that cannot be
  // settled forces the connection to close.
  if (!c_.settleUnreadBody()) {
    closeAfter_ = true;
    linger_ = true;
  }
  if (c_.server().shuttingDown()) closeAfter_ = true;
  if (headerHasToken(header_, "Connection", "close")) closeAfter_ = true;
  // The framing is chosen here, so a handler's own value must not contradict it.
  header_.del("Transfer-Encoding");
  // The length and the date go straight into the head rather than through
  // the header list: nothing reads them back, and most replies carry both.
  char digits[24];
  std::string_view length;
  auto lengthOf = [&](std::uint64_t n) {
    auto r = std::to_chars(digits, digits + sizeof digits, n);
    length = std::string_view(digits, static_cast<std::size_t>(r.ptr - digits));
  };
  if (bodyAllowedForStatus(status_)) {
    if (isHead_) {
      // A HEAD reply of 42 counted bytes announces 42; with none counted, no length is added.
      if (final && declared_ < 0 && written_ > 0) lengthOf(written_);
    } else if (declared_ >= 0) {
      // The handler's own length frames the body.
    } else if (final) {
      // The head is built only now, so nothing was sent before and the buffer holds the entire
      // body.
      lengthOf(buf_.size());
    } else if (req_.protoMinor() >= 1) {
      chunked_ = true;
      header_.set("Transfer-Encoding", "chunked");
    } else {
      closeAfter_ = true;  // HTTP/1.0 without a length: the body ends with the connection
    }
    if (!firstBytes.empty() && !header_.has("Content-Type") && !header_.has("Content-Encoding")) {
      header_.set("Content-Type", detectContentType(firstBytes));
    }
  }
  // A header set after writeHeader was never read into `declared_`; keeping it would send two
  // lengths.
  if (!length.empty() && header_.has("Content-Length")) header_.del("Content-Length");
  if (closeAfter_) {
    header_.set("Connection", "close");
  } else if (req_.protoMinor() == 0) {
    header_.set("Connection", "keep-alive");
  }

  head_.clear();
  head_.append(req_.protoMinor() == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char code[8];
  auto r = std::to_chars(code, code + sizeof code, status_);
  head_.append(code, static_cast<std::size_t>(r.ptr - code)).push_back(' ');
  if (auto text = statusText(status_); !text.empty()) {
    head_.append(text);
  } else {
    head_.append("status code ").append(code, static_cast<std::size_t>(r.ptr - code));
  }
  head_.append("\r\n");
  for (const auto& f : header_) {
    // A header with an invalid name is left out, and line breaks in a value become blanks, so one
    // value cannot start another header line.
    if (!validHeaderName(f.key)) continue;
    head_.append(f.key).append(": ");
    for (char ch : f.value) head_.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
    head_.append("\r\n");
  }
  if (!length.empty()) head_.append("Content-Length: ").append(length).append("\r\n");
  if (!header_.has("Date")) head_.append("Date: ").append(currentDate()).append("\r\n");
  head_.append("\r\n");
}

}  // namespace tolvane::base::http::internal
