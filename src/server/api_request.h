// The request side of the API's frame, beside the reply envelope: the strict
// body reader, the record id of the path and the reply for a failed store
// call. Every handler that reads a JSON body or a record id uses these, so
// that all of them refuse bad input with the same texts.
//
// Failures are answered with an APIResponse and "Content-Type:
// application/json"; their text is in `error` and `message` is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "server/api_response.h"

namespace tolvane {

// The most a request body read by `decodeAdminJSON` may hold.
inline constexpr std::size_t kAdminBodyLimit = std::size_t{1} << 20;

// The text of a failed body decoding: for an unknown member (the decoder's
// `json: unknown field "x"`) "Invalid request body: unknown field "x"" and
// an explanation that the client is probably newer than this console; for
// anything else "Invalid request body: " and the decoder's text.
std::string explainAdminDecodeError(const base::Error& err);

// Answers 400 with `explainAdminDecodeError(err)`.
void writeAdminDecodeError(base::http::ResponseWriter& w, const base::Error& err);

// Reads the body and parses its first JSON value (what follows it is never
// looked at). Fails with "EOF" for an empty body and with "http: request body
// too large" when the first value does not end within kAdminBodyLimit bytes;
// a body of exactly the limit passes.
base::Result<base::json::Value> readAdminJSONValue(base::http::Request& r);

// Reads the body into `target` as above, refusing members the target does
// not declare. True on success, having written nothing; false after it has
// answered the failure with 400 (the caller then returns at once).
template <class T>
bool decodeAdminJSON(base::http::ResponseWriter& w, base::http::Request& r, T& target) {
  auto value = readAdminJSONValue(r);
  if (!value) {
    writeAdminDecodeError(w, value.error());
    return false;
  }
  if (auto decoded = base::json::decodeValue(*value, target, {.refuseUnknown = true}); !decoded) {
    writeAdminDecodeError(w, decoded.error());
    return false;
  }
  return true;
}

// The record id of the path variable "id": a base-10 integer above 0 after
// trimming. Otherwise answers 400 "Invalid record id" and gives nullopt.
std::optional<int64_t> adminPathID(base::http::ResponseWriter& w, const base::http::Request& r);

// Answers a failed store call made for `action` (a lower-case phrase such
// as "create user"): 404 "Record not found" for errStoreNotFound, 409 with
// the error's text for errStoreDuplicate, 409 "at least one enabled
// administrator is required" for errStoreNeedsEnabledAdmin, anything else
// 500 "Unable to <action>" and the log line "admin <action> failed: <err>".
void writeAdminStoreError(base::http::ResponseWriter& w, std::string_view action, const base::Error& err);

// A success reply with `message` and `data` (encoded from `data`).
template <class T>
void writeAdminData(base::http::ResponseWriter& w, int status, std::string message, const T& data) {
  writeAPIResponse(w, status,
                   APIResponse{.success = true, .message = std::move(message), .data = base::json::encode(data)});
}

}  // namespace tolvane
