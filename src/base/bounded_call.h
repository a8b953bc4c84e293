// Calls that can block in the kernel for ever (statfs, open or read of a path on a hung
// network or FUSE mount), run on a worker thread and waited for within a bound.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tolvanic::base {

// Runs `call` on a worker thread (base/workers.h) and waits at most `bound` for it; returns whether it ended in
// time. One that did not goes on by itself, and until it ends every later call with the same
// key returns false at once, starting nothing and waiting for nothing: a hung path holds the
// threads of the calls that had started before one overran, however many checks or cycles ask
// later, and none of them waits on it again. Calls with one key that run at once and end in
// time (two checks of one file) do not hold each other back. What the call throws in time is
// thrown here. When no thread can be started, runs `call` on the calling thread. Thread-safe.
bool RunWithin(const std::string& key, std::chrono::milliseconds bound, std::function<void()> call);

// Returns what `call` returned, or nullopt when it did not end within the bound (RunWithin).
// The value lives on the heap until the call ends, so a call that outlives its caller writes
// nowhere it should not.
template <class T>
std::optional<T> CallWithin(const std::string& key, std::chrono::milliseconds bound,
                            std::function<T()> call) {
  auto slot = std::make_shared<std::optional<T>>();
  if (!RunWithin(key, bound, [slot, call = std::move(call)] { slot->emplace(call()); })) {
    return std::nullopt;
  }
  return std::move(*slot);
}

}  // namespace tolvanic::base
