// Plain socket calls shared by the server connection and the WebSocket
// connection, where Beast's synchronous algorithms read through a layer of
// our own instead of an Asio socket. Internal to src/base/http (it pulls in
// Asio).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

namespace tolvane::base::http::internal {

// `s` as one part of a gather write; the bytes are only read.
inline iovec iov(std::string_view s) { return iovec{const_cast<char*>(s.data()), s.size()}; }

// One receive into the first eight non-empty buffers of `buffers`, retried
// when a signal interrupts it. Returns the bytes received; 0 with `ec` set to eof
// when the peer has ended the stream, or to the system error (EAGAIN when
// the socket's receive time limit passed) otherwise.
template <class Buffers>
std::size_t recvSome(int fd, const Buffers& buffers, boost::system::error_code& ec) {
  iovec parts[8];
  int n = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers) && n < 8; ++it) {
    boost::asio::mutable_buffer b(*it);
    if (b.size() > 0) parts[n++] = iovec{b.data(), b.size()};
  }
  msghdr m{};
  m.msg_iov = parts;
  m.msg_iovlen = static_cast<std::size_t>(n);
  for (;;) {
    const ssize_t got = ::recvmsg(fd, &m, 0);
    if (got > 0) {
      ec = {};
      return static_cast<std::size_t>(got);
    }
    if (got == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

}  // namespace tolvane::base::http::internal
