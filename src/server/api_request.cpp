/*
 * Turns request input into values and failures into API replies. `readAdminJSONValue` collects a
 * bounded body, parses its first value and hands errors back unsent, so its caller must answer
 * them. `adminPathID` and the error writers answer through `writeAPIError` themselves, so a
 * handler must return after a refusal without writing again.
 */
#include "server/api_request.h"

#include <algorithm>

#include "base/http/request.h"
#include "base/log.h"
#include "base/text/strings.h"
#include "server/store_errors.h"

namespace tolvane {

namespace http = base::http;
namespace json = base::json;
namespace text = base::text;
using base::Error;

namespace {

constexpr std::string_view kUnknownFieldPrefix = "json: unknown field ";

}  // namespace

std::string explainAdminDecodeError(const Error& err) {
  const std::string& reason = err.message();
  // The match is on the message text, so the prefix has to equal the decoder's wording; otherwise
  // the error gets the plain text below.
  if (reason.starts_with(kUnknownFieldPrefix)) {
    return "Invalid request body: unknown field " + reason.substr(kUnknownFieldPrefix.size()) +
           " \u2014 this Manager does not recognise it. Usually the Tolvane Center is newer than the Manager:"
           " upgrade the Manager to a build that knows this field. Otherwise check the field name.";
  }
  return "Invalid request body: " + reason;
}

void writeAdminDecodeError(http::ResponseWriter& w, const Error& err) {
  writeAPIError(w, 400, explainAdminDecodeError(err));
}

base::Result<json::Value> readAdminJSONValue(http::Request& r) {
  // One byte past the limit tells a body of exactly the limit from a longer
  // one. Reading stops there: the rest is never needed, since only a first
  // value that ends within the limit is accepted.
  constexpr std::size_t kWant = kAdminBodyLimit + 1;
  constexpr std::size_t kChunk = 32 * 1024;
  std::string body;
  // The declared length is only a hint for the first allocation. Capping it at `kWant` keeps a
  // huge declared length from reserving more than the loop can ever fill.
  if (r.contentLength() > 0) body.reserve(std::min<std::size_t>(static_cast<std::size_t>(r.contentLength()), kWant));
  while (body.size() < kWant) {
    const std::size_t old = body.size();
    // Grown before the read and cut back after it, so `body.size()` counts just the bytes
    // received. The last step may ask for a single byte, the one past the limit.
    body.resize(old + std::min(kChunk, kWant - old));
    auto n = r.readSome(body.data() + old, body.size() - old);
    if (!n) return base::fail(std::move(n.error()));
    body.resize(old + *n);
    if (*n == 0) break;
  }
  const bool over = body.size() > kAdminBodyLimit;
  if (over) body.resize(kAdminBodyLimit);
  auto tooLarge = [] { return base::fail(http::errBodyTooLarge, "http: request body too large"); };
  std::size_t consumed = 0;
  auto value = json::parseFirst(body, &consumed);
  if (!value) {
    const Error& e = value.error();
    // Cutting the body makes a long value look unfinished, so an end-of-input error then means
    // "too large". A syntax error before the cut keeps its own text.
    if (over && (e.isOrWraps(base::errEOF) || e.isOrWraps(base::errUnexpectedEOF))) return tooLarge();
    return value;
  }
  // A number or literal that runs up to the cut might go on past it.
  if (over && consumed == body.size() && !value->isObject() && !value->isArray() && !value->isString()) {
    return tooLarge();
  }
  return value;
}

std::optional<int64_t> adminPathID(http::ResponseWriter& w, const http::Request& r) {
  auto id = text::parseInt64(text::trimSpace(r.pathVar("id")));
  if (!id || *id <= 0) {
    writeAPIError(w, 400, "Invalid record id");
    return std::nullopt;
  }
  return *id;
}

void writeAdminStoreError(http::ResponseWriter& w, std::string_view action, const Error& err) {
  if (err.isOrWraps(errStoreNotFound)) return writeAPIError(w, 404, "Record not found");
  if (err.isOrWraps(errStoreDuplicate)) return writeAPIError(w, 409, err.message());
  if (err.isOrWraps(errStoreNeedsEnabledAdmin)) return writeAPIError(w, 409, storeNeedsEnabledAdminError().message());
  // Logs the full error, since the client is told just the action.
  base::log::printf("admin {} failed: {}", action, err);
  writeAPIError(w, 500, fmt::format("Unable to {}", action));
}

}  // namespace tolvane
