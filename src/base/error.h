// Errors are values: every fallible operation returns `Result<T>`, which holds
// either its value or an `Error`.
//
// An `Error` carries the text callers and users see, and optionally:
//   - a kind: a sentinel that callers compare against (`errStoreNotFound`,
//     `errUnsupportedPlatform`, ...), tested with `isOrWraps`, never by text;
//   - a system error number (`sysErrno`), for "is it ENOENT?" tests;
//   - a detail object of the caller's own type, found again with `findDetail`;
//   - a wrapped cause, so a message can add context without hiding what lies
//     beneath ("open config: no such file or directory" still is ENOENT).
// Errors are cheap to copy (the cause chain is shared and immutable).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace tolvane::base {

// A sentinel identity. Two kinds are equal only when they are the same object,
// so define each kind once, at namespace scope, and compare by address.
struct ErrorKind {
  std::string_view name;
};

// A typed payload attached to an error (for example a failure code and its
// details). Subclass it; `findDetail<T>` finds it again anywhere in the chain.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A plain error with a message and nothing to compare against.
  explicit Error(std::string message) : message_(std::move(message)) {}
  // A sentinel error: `isOrWraps(kind)` holds for it and anything wrapping it.
  Error(const ErrorKind& kind, std::string message) : message_(std::move(message)), kind_(&kind) {}

  // An error whose text is `message` and which wraps `cause` (the `%w` of a
  // formatted error). The message is usually built from the cause's text.
  static Error wrap(std::string message, Error cause);
  // Shorthand for the common "prefix: cause" form.
  static Error wrapPrefix(std::string_view prefix, Error cause);
  // An error for a failed system call: "op path: strerror" (lower case, as
  // the platform prints it), or "op: strerror" when path is empty.
  static Error fromErrno(std::string_view op, std::string_view path, int errnum);
  // As above for the current `errno`.
  static Error lastErrno(std::string_view op, std::string_view path = {});

  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  int sysErrno() const { return errno_; }
  const Error* cause() const { return cause_.get(); }

  // Builders: return a copy with the field set.
  Error withKind(const ErrorKind& kind) &&;
  Error withErrno(int errnum) &&;
  Error withDetail(std::shared_ptr<const ErrorDetail> detail) &&;

  // True when this error or any error it wraps has the kind.
  bool isOrWraps(const ErrorKind& kind) const;
  // True when this error or any error it wraps carries this errno.
  bool hasErrno(int errnum) const;
  // The first detail of type T in the chain, or nullptr.
  template <class T>
  const T* findDetail() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  int errno_ = 0;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const Error> cause_;
};

// The outcome of a fallible operation: its value or an `Error`. Marked
// [[nodiscard]]: an error dropped on the floor is a fault that hides others,
// so ignoring one must be spelled out (`(void)!call()` or a comment-worthy
// `if (!r) {}`). Everything of `std::expected` applies, and a plain
// `std::expected<T, Error>` (the monadic operations return one) converts.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// `return fail("...")` reads better than spelling out std::unexpected.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(const ErrorKind& kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

// End of input and closed-connection sentinels shared by readers of streams,
// sockets and pipes (their texts are the ones users see in logs).
extern const ErrorKind errEOF;            // "EOF"
extern const ErrorKind errUnexpectedEOF;  // "unexpected EOF"
extern const ErrorKind errNetClosed;      // "use of closed network connection"

// Errors of the file system that several callers test for.
inline bool isNotExist(const Error& e) { return e.hasErrno(2 /*ENOENT*/); }

}  // namespace tolvane::base

// `fmt::format("{}", err)` prints the message (no format specs).
template <>
struct fmt::formatter<tolvane::base::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const tolvane::base::Error& e, Ctx& ctx) const {
    auto out = ctx.out();
    for (char c : e.message()) *out++ = c;
    return out;
  }
};
