/*
 * Builds error messages in one uniform shape, from a format and a cause or from a failed system
 * call's errno.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace tolvanic::base {

Error Error::Wrap(std::string_view format, Error cause) {
  std::string message(format);
  // Without a %w the message stays as given, and the cause is still kept.
  if (auto at = message.find("%w"); at != std::string::npos) {
    message.replace(at, 2, cause.message());
  }
  return Error(std::move(message), std::move(cause));
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // Lowers only a lone capital: "No such file" becomes "no such file", while a text starting with
  // two capitals, such as an acronym, is left alone.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += ErrnoText(err);
  return Error(std::move(message));
}

}  // namespace tolvanic::base
