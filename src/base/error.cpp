/*
 * Builds Error values and searches their cause chains. The static functions compose the message
 * and store the cause or errno; the builders then set one more field on a temporary and move it
 * on. The two searches start at the error itself and follow cause() until it returns null.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tolvane::base {

const ErrorKind errEOF{"EOF"};
const ErrorKind errUnexpectedEOF{"unexpected EOF"};
const ErrorKind errNetClosed{"use of closed network connection"};

Error Error::wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::wrapPrefix(std::string_view prefix, Error cause) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.message().size());
  // The text is copied out of cause here, before the next line moves cause away.
  message.append(prefix).append(": ").append(cause.message());
  return wrap(std::move(message), std::move(cause));
}

Error Error::fromErrno(std::string_view op, std::string_view path, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may not live in buf.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  // The cast matters because tolower is undefined for negative char values. Only the first letter
  // changes: "No such file" becomes "no such file".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string message(op);
  if (!path.empty()) message.append(" ").append(path);
  if (!message.empty()) message.append(": ");
  message.append(text);
  Error e(std::move(message));
  e.errno_ = errnum;
  return e;
}

Error Error::lastErrno(std::string_view op, std::string_view path) {
  return fromErrno(op, path, errno);
}

Error Error::withKind(const ErrorKind& kind) && {
  kind_ = &kind;
  return std::move(*this);
}

Error Error::withErrno(int errnum) && {
  errno_ = errnum;
  return std::move(*this);
}

Error Error::withDetail(std::shared_ptr<const ErrorDetail> detail) && {
  detail_ = std::move(detail);
  return std::move(*this);
}

bool Error::isOrWraps(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Addresses are compared, so two kinds with the same name still differ.
    if (e->kind_ == &kind) return true;
  }
  return false;
}

bool Error::hasErrno(int errnum) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ == errnum) return true;
  }
  return false;
}

}  // namespace tolvane::base
