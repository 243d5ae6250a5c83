#pragma once
// Error values travel up to the edge of the daemon (a reply, an envelope, a log
// line). An Error carries the user-visible message, an optional kind with its
// details, and the error it wraps, so callers can ask whether a failure is, or
// wraps, a given kind.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ravik {

enum class ErrorKind {
  plain,           // nothing more than the message
  cancelled,       // the context was cancelled
  deadline,        // the context's deadline passed
  apiError,        // the Netdisk platform answered a non-zero errno (code = errno)
  uploadHTTPError, // an upload answered a non-2xx status (code = status, detail = body)
  httpStatus,      // a non-2xx reply of any other call (code = status, detail = body)
  notFound,        // a file, record or entry does not exist
  invalid,         // bad input from the caller
  tooLarge,        // a reply or message exceeded its size cap
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::plain, long long code = 0,
                 std::string detail = {})
      : message_(std::move(message)), kind_(kind), code_(code), detail_(std::move(detail)) {}

  // "prefix" + cause.message(), keeping the cause inspectable (the %w form).
  static Error wrap(std::string prefix, Error cause) {
    Error e(prefix + cause.message());
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  template <class... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  ErrorKind kind() const { return kind_; }
  long long code() const { return code_; }
  const std::string& detail() const { return detail_; }
  const Error* cause() const { return cause_.get(); }

  // The first error in the chain (this one, then its causes) of the given kind.
  const Error* find(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get())
      if (e->kind_ == kind) return e;
    return nullptr;
  }
  bool is(ErrorKind kind) const { return find(kind) != nullptr; }

  // Replaces the message but keeps kind, details and cause (for wrappers that
  // format the inner text themselves).
  Error withMessage(std::string message) const {
    Error e = *this;
    e.message_ = std::move(message);
    return e;
  }

  static Error cancelled() { return Error("context canceled", ErrorKind::cancelled); }
  static Error deadlineExceeded() { return Error("context deadline exceeded", ErrorKind::deadline); }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::plain;
  long long code_ = 0;
  std::string detail_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// An errno value as an error message ("open /x: No such file or directory").
Error errnoError(std::string_view op, std::string_view path, int err);

}  // namespace ravik
