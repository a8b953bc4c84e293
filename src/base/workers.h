// Threads kept for reuse: the checks of each collection run and the bounded calls on paths that
// may hang run on them, so a cycle starts no thread while enough from earlier cycles are idle.
#pragma once

#include <chrono>
#include <functional>

namespace tolvanic::base {

// A worker that found no work for this long ends. Work goes to the worker idle for the
// shortest time, so the threads beyond what the busiest moment needed end this long after it,
// while a report or heartbeat interval up to this keeps one cycle's threads for the next.
inline constexpr std::chrono::minutes kWorkerIdleLimit{3};

// Runs `work` on an idle worker, or on a new one (with a small stack) when none is idle; when
// no thread can be made, runs it on the calling thread before returning. Then runs `done`, if
// given, once the worker is idle again: a caller told of the end through `done` finds the worker
// free for its next work. Neither may throw. Workers live until they idle past kWorkerIdleLimit
// or the process ends; a new one starts with the signal mask of the thread that asked for it.
// Thread-safe.
void RunOnWorker(std::function<void()> work, std::function<void()> done = {});

}  // namespace tolvanic::base
