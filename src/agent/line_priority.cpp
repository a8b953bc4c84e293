/*
 * Grades an output line by its opening words, except for one family whose grade also depends on
 * text further in. The prefixes must follow the wording of the messages: a reworded one that
 * matches no entry drops to info.
 */
#include "agent/line_priority.h"

#include <array>

namespace tolvanic::agent {
namespace {

// Matched with case and from the first character, so "ERROR: " does not cover "[tolvanic-client]
// ERROR: ", which needs its own entry.
constexpr std::array<std::string_view, 10> kErrorStarts = {
    "ERROR: ",
    "heartbeat error: ",
    "[reporter] error: ",
    "failed to ",
    "Usage: ",
    "flag provided but not defined: ",
    "flag needs an argument: ",
    "bad flag syntax: ",
    "invalid boolean value ",
    "[tolvanic-client] ERROR: ",
};
constexpr std::array<std::string_view, 5> kWarningStarts = {
    "WARNING: ",
    "[tolvanic-client] WARNING: ",
    "[reporter] evidence not kept: ",
    "[reporter] kept evidence dropped: ",
    "[tolvanic-client] configuration changed on disk",
};
// Said when the platform refused the server's identity; the agent then registers again.
constexpr std::string_view kForgotten = "[tolvanic-client] the platform no longer knows ";
constexpr std::string_view kRegisteringFailed = ": registering again failed: ";

bool startsWithAny(std::string_view line, const auto& starts) {
  for (std::string_view start : starts) {
    if (line.starts_with(start)) return true;
  }
  return false;
}

}  // namespace

base::Priority linePriority(std::string_view line) {
  if (startsWithAny(line, kErrorStarts)) return base::Priority::kError;
  if (line.starts_with(kForgotten)) {
    // Searched through the whole line, as other text may stand between the two phrases. With the
    // failure phrase the line is an error, without it a warning.
    return line.find(kRegisteringFailed) != std::string_view::npos ? base::Priority::kError
                                                                   : base::Priority::kWarning;
  }
  if (startsWithAny(line, kWarningStarts)) return base::Priority::kWarning;
  return base::Priority::kInfo;
}

}  // namespace tolvanic::agent
