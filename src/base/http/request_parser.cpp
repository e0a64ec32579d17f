/*
 * Turns the events raised by Beast's parser into a Request: the request line and fields are stored
 * as they arrive, then the header check decides whether the body's framing is acceptable. Body
 * bytes are copied into the buffer last given to setBodyTarget, so a reader must offer a new one
 * each time it fills. A refusal leaves a flag beside the error code, and refusalFor reads both to
 * choose the answer.
 */
#include "base/http/request_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/beast/http/error.hpp>

namespace tolvane::base::http::internal {

namespace bhttp = boost::beast::http;
using ErrorCode = boost::system::error_code;

namespace {

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RequestParser::RequestParser(std::size_t headerLimit) {
  // Beast takes a 32-bit limit, so a larger one is clamped: 5 GiB becomes 4294967295 instead of
  // wrapping round to 1 GiB.
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(headerLimit, UINT32_MAX)));
  body_limit(boost::none);
}

void RequestParser::on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target,
                                    int version, ErrorCode&) {
  req_.setMethod(std::string(method));
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                                  ErrorCode& ec) {
  if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    fieldTooLarge_ = true;
    ec = bhttp::error::header_limit;
    return;
  }
  req_.headers().add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(ErrorCode& ec) {
  // Only plain chunking frames a body here. Any other coding, or chunking
  // combined with another, would leave the body's end to guesswork, and a
  // proxy in front that guesses otherwise would see a second request in it.
  std::size_t codings = 0;
  std::string_view coding;
  // Two separate fields, "gzip" and "chunked", are refused by the count; a single "gzip, chunked"
  // is refused because it is not exactly "chunked".
  for (const auto& f : req_.headers()) {
    if (!equalFold(f.key, "Transfer-Encoding")) continue;
    if (codings++ == 0) coding = f.value;
  }
  if (codings == 0) return;
  if (codings > 1 || !equalFold(trimOWS(coding), "chunked")) {
    unsupportedCoding_ = true;
    ec = bhttp::error::bad_transfer_encoding;
  }
}

// Copies what fits and reports need_buffer for the rest: with room for 4 bytes and a 10-byte piece
// it returns 4, and the other 6 stay unconsumed. The early return also keeps memcpy off the
// initial null target.
std::size_t RequestParser::takeBody(boost::beast::string_view body, ErrorCode& ec) {
  if (bodyRoom_ == 0) {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  const std::size_t n = std::min(bodyRoom_, body.size());
  std::memcpy(bodyPtr_, body.data(), n);
  bodyPtr_ += n;
  bodyRoom_ -= n;
  bodyTaken_ += n;
  if (n < body.size()) ec = bhttp::error::need_buffer;
  return n;
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, ErrorCode& ec) { return takeBody(body, ec); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, ErrorCode& ec) {
  return takeBody(body, ec);
}

HeaderRefusal RequestParser::refusalFor(const ErrorCode& ec) const {
  if (unsupportedCoding_) return HeaderRefusal::unsupportedCoding;
  if (fieldTooLarge_ || ec == bhttp::error::header_limit) return HeaderRefusal::tooLarge;
  return HeaderRefusal::malformed;
}

}  // namespace tolvane::base::http::internal
