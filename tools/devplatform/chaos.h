// The broken replies of the fault kinds: what a failing platform or network sends instead of an
// answer. A redirect, a huge header and wrong shapes go out through cpp-httplib; the rest are
// written on the request's own socket, which it cannot do: no reply at all, bytes that are not
// HTTP, a reset in the middle, and bodies it would compress for a client that accepts gzip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/stop.h"
#include "devplatform/taskset.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tolvanic::devplatform {

// The fault kinds, as "kind" names them.
inline constexpr std::string_view kFaultKinds[] = {
    "hang",        "reset_in_headers", "reset_in_body", "garbage",       "huge_body",
    "drip",        "endless_chunked",  "gzip_bomb",     "redirect_loop", "huge_header",
    "wrong_shape", "many_monitors"};

// Sizes of the broken replies.
inline constexpr size_t kHugeBodyBytes = size_t{100} << 20;
inline constexpr size_t kDripBytes = size_t{1} << 20;  // promised; one byte every 100 ms
inline constexpr int64_t kDripPeriodMs = 100;
inline constexpr size_t kBombUnpackedBytes = size_t{1} << 30;
inline constexpr size_t kHugeHeaderBytes = size_t{1} << 20;
inline constexpr size_t kGarbageBytes = 4096;
inline constexpr size_t kManyMonitors = 3000;
// How long a hung request holds its connection at most when the client never leaves.
inline constexpr int64_t kHangMaxSeconds = 600;

// Returns whether `kind` replaces the answer (every kind but many_monitors, which changes only
// the task set of a normal answer).
bool ReplacesAnswer(std::string_view kind);

// Serves the broken reply of `kind` (one that ReplacesAnswer) to the request. `turn` picks
// among the wrong shapes. Waits end early when `stopping` is raised.
void ServeBroken(std::string_view kind, uint64_t turn, const httplib::Request& req,
                 httplib::Response& res, const base::StopSignal& stopping);

// Returns a valid task set of `count` cheap disk monitors.
TaskSet ManyMonitorsSet(size_t count = kManyMonitors);

}  // namespace tolvanic::devplatform
