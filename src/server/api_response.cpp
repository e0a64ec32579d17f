/*
 * Builds the reply envelope as text and sends it. `writeAPIError` and `writeAPIData` fill an
 * `APIResponse` for `writeAPIResponse`, which sets the content type, then the status, and then
 * writes what `encodeAPIResponse` built. Texts pass through `appendString`, while `data` and
 * `details` are copied in raw, so malformed JSON in them breaks the whole reply.
 */
#include "server/api_response.h"

#include "base/http/response.h"
#include "base/text/strings.h"

namespace tolvane {
namespace {

// Appends `s` in quotes. Bytes below 0x80 are handled singly; from 0x80 on, one UTF-8 sequence is
// decoded at a time.
void appendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const auto d = base::text::decodeRune(s, i);
    if (!d.valid) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.size)));
    }
    // Invalid input also advances by the decoded size, which must be above 0 for the loop to end.
    i += static_cast<size_t>(d.size);
  }
  out.push_back('"');
}

}  // namespace

std::string encodeAPIResponse(const APIResponse& r) {
  std::string out;
  // An estimate that leaves out escapes; a longer result just reallocates.
  out.reserve(32 + r.message.size() + r.data.size() + r.error.size() + r.details.size());
  out += r.success ? "{\"success\":true,\"message\":" : "{\"success\":false,\"message\":";
  appendString(out, r.message);
  // An empty `data` would leave the key without a value, which is not valid JSON.
  if (!r.data.empty()) out.append(",\"data\":").append(r.data);
  if (!r.error.empty()) {
    out += ",\"error\":";
    appendString(out, r.error);
  }
  if (!r.code.empty()) {
    out += ",\"code\":";
    appendString(out, r.code);
  }
  if (!r.details.empty()) out.append(",\"details\":").append(r.details);
  out += "}\n";
  return out;
}

void writeJSON(base::http::ResponseWriter& w, const APIResponse& response) {
  (void)w.write(encodeAPIResponse(response));
}

void writeAPIResponse(base::http::ResponseWriter& w, int status, const APIResponse& response) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  writeJSON(w, response);
}

void writeAPIError(base::http::ResponseWriter& w, int status, std::string error) {
  writeAPIResponse(w, status, APIResponse{.error = std::move(error)});
}

void writeAPIData(base::http::ResponseWriter& w, int status, std::string message, std::string data) {
  writeAPIResponse(w, status, APIResponse{.success = true, .message = std::move(message), .data = std::move(data)});
}

}  // namespace tolvane
