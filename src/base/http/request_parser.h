// Reads one request off the wire straight into a `Request`: the request line
// and header fields go into the request as they are parsed (no intermediate
// field container), the body into whatever buffer the reader offers.
// Internal to src/base/http (it pulls in Beast).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "base/http/request.h"

namespace tolvane::base::http::internal {

// The longest header name or value a request may carry, in bytes. Longer
// ones are refused with 431 before they are stored; the WebSocket handshake
// copies fields into Beast's own container, which cannot hold more.
inline constexpr std::size_t kMaxFieldBytes = 65533;

// Why a request was refused while its header was read, and so how it is
// answered.
enum class HeaderRefusal {
  none,
  malformed,        // 400
  tooLarge,         // 431: the block or one field past its limit
  unsupportedCoding // 501: a Transfer-Encoding other than exactly "chunked"
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // `headerLimit`: the most bytes the request line and header block may
  // take. The body has no limit here; readers apply their own caps.
  explicit RequestParser(std::size_t headerLimit);

  // The request under construction: method, raw target, version and header
  // fields once the header is done. Move it out to hand it on.
  Request& request() { return req_; }
  // The request target exactly as sent.
  const std::string& target() const { return target_; }
  // 10 or 11 (or what else the request line said).
  unsigned version() const { return version_; }

  // Where the next body bytes go. `bodyTaken` counts what arrived there.
  void setBodyTarget(char* p, std::size_t n) {
    bodyPtr_ = p;
    bodyRoom_ = n;
    bodyTaken_ = 0;
  }
  std::size_t bodyTaken() const { return bodyTaken_; }

  // How to answer a parse error `ec` met while reading the header.
  HeaderRefusal refusalFor(const boost::system::error_code& ec) const;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, boost::system::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code& ec) override;
  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t takeBody(boost::beast::string_view body, boost::system::error_code& ec);

  Request req_;
  std::string target_;
  unsigned version_ = 11;
  bool fieldTooLarge_ = false;
  bool unsupportedCoding_ = false;
  char* bodyPtr_ = nullptr;
  std::size_t bodyRoom_ = 0;
  std::size_t bodyTaken_ = 0;
};

}  // namespace tolvane::base::http::internal
