/*
 * Keeps a handler's reply in memory: the first status freezes a copy of the headers, and a write
 * or flush without one implies 200. Requests are built separately, from fixed defaults that the
 * target may override.
 */
#include "base/http/recorder.h"

#include <stdexcept>

namespace tolvane::base::http {

void ResponseRecorder::writeHeader(int status) {
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
  snapshot_ = header_;
}

Result<std::size_t> ResponseRecorder::write(std::string_view data) {
  if (!wroteHeader_) writeHeader(200);
  body_.append(data);
  return data.size();
}

void ResponseRecorder::flush() {
  if (!wroteHeader_) writeHeader(200);
  flushed_ = true;
}

Request newRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.setMethod(std::string(method));
  // Set before the target, because an absolute target replaces the host with its own.
  r.setHost("example.com");
  if (auto ok = r.setTarget(target); !ok) {
    throw std::invalid_argument("newRequest: bad target " + std::string(target));
  }
  r.setRemoteAddr("192.0.2.1:1234");
  if (!body.empty()) r.setBody(std::move(body));
  return r;
}

}  // namespace tolvane::base::http
