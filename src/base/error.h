// Base building blocks shared by every package: the error value, Result<T> and Status.
// Errors are values; a wrapped error keeps its cause and shows its message.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tolvanic::base {

// A failure value: the whole message, and the cause it wraps (if any).
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // Returns an error whose message is `format` with its one "%w" replaced by the cause's
  // message (like "cannot read config file: %w"); the cause is kept.
  static Error Wrap(std::string_view format, Error cause);

  const std::string& message() const { return message_; }
  // Returns the wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Returns an unexpected Error with the message, for `return Fail("...")`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Returns the system's text for an errno value in the usual lower-case form
// ("no such file or directory").
std::string ErrnoText(int err);

// Returns "OP PATH: REASON" for a failed system call, like "open /etc/x: permission denied".
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace tolvanic::base
