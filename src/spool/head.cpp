#include "spool/head.h"

#include <charconv>

#include "base/json.h"

namespace tolvanic::spool {
namespace {

constexpr std::string_view kServerKey = R"({"server_id":)";
constexpr std::string_view kTokenKey = R"(,"session_token":)";
constexpr std::string_view kTimestampKey = R"(,"timestamp":)";

// Returns the position just past the JSON string that starts at `at`, or npos.
size_t skipString(std::string_view text, size_t at) {
  if (at >= text.size() || text[at] != '"') return std::string_view::npos;
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Returns the position of the timestamp's first digit, or npos when the head is not there.
size_t timestampAt(std::string_view message) {
  constexpr auto npos = std::string_view::npos;
  if (!message.starts_with(kServerKey)) return npos;
  size_t at = skipString(message, kServerKey.size());
  if (at == npos || message.substr(at, kTokenKey.size()) != kTokenKey) return npos;
  at = skipString(message, at + kTokenKey.size());
  if (at == npos || message.substr(at, kTimestampKey.size()) != kTimestampKey) return npos;
  return at + kTimestampKey.size();
}

}  // namespace

std::optional<int64_t> TimestampOf(std::string_view message) {
  const size_t at = timestampAt(message);
  if (at == std::string_view::npos) return std::nullopt;
  int64_t timestamp = 0;
  const char* end = message.data() + message.size();
  auto [next, ec] = std::from_chars(message.data() + at, end, timestamp);
  if (ec != std::errc() || next == end || (*next != ',' && *next != '}')) return std::nullopt;
  return timestamp;
}

std::optional<std::string> WithIdentity(std::string_view message, std::string_view server_id,
                                        std::string_view session_token) {
  const size_t at = timestampAt(message);
  if (at == std::string_view::npos) return std::nullopt;
  // The agent's own writer, so the head is escaped exactly as a fresh message's would be.
  base::JsonWriter w;
  w.BeginObject();
  w.Member("server_id", server_id);
  w.Member("session_token", session_token);
  w.EndObject();
  auto head = w.Finish();
  if (!head) return std::nullopt;
  head->pop_back();  // the closing brace: the message goes on with its timestamp
  const size_t rest = at - kTimestampKey.size();
  return *head + std::string(message.substr(rest));
}

}  // namespace tolvanic::spool
