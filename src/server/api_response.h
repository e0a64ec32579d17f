// The JSON envelope of every API reply and the one way it is written.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::base::http {
class ResponseWriter;
}

namespace tolvane {

// Members in this order: "success", "message" (always, also when empty), and
// only when set "data", "error", "code", "details". `data` and `details`
// hold already-encoded JSON; empty means "not set" (an empty list is "[]").
struct APIResponse {
  bool success = false;
  std::string message;
  std::string data;
  std::string error;
  std::string code;
  std::string details;
};

// One JSON object and a newline, with "<", ">", "&", U+2028 and U+2029
// escaped inside texts and invalid UTF-8 written as U+FFFD.
std::string encodeAPIResponse(const APIResponse& response);

// Writes the encoded response as the body of `w`. Sets no header and no
// status: the caller sets "Content-Type: application/json" and the status
// first. Write failures are ignored (the peer has gone).
void writeJSON(base::http::ResponseWriter& w, const APIResponse& response);

// A whole reply: "Content-Type: application/json", `status`, the body.
void writeAPIResponse(base::http::ResponseWriter& w, int status, const APIResponse& response);

// A failure reply: `success` false, an empty `message`, `error` the text.
void writeAPIError(base::http::ResponseWriter& w, int status, std::string error);

// A success reply: `success` true, `message`, and `data` already encoded
// ("" leaves it out).
void writeAPIData(base::http::ResponseWriter& w, int status, std::string message, std::string data);

}  // namespace tolvane
