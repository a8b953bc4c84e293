// spool: the head every evidence message opens with, {"server_id":S,"session_token":T,
// "timestamp":N, read for a kept message's age and rewritten for the identity it is sent with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvanic::spool {

// Returns the message's own timestamp, or nothing when the message does not open with the
// evidence head (or the timestamp is not a whole number within 64 bits).
std::optional<int64_t> TimestampOf(std::string_view message);

// Returns the message with its server id and session token replaced, every other byte as it
// was, or nothing when the message does not open with the evidence head.
std::optional<std::string> WithIdentity(std::string_view message, std::string_view server_id,
                                        std::string_view session_token);

}  // namespace tolvanic::spool
