// sys internals of the command runner: the cap on children alive at once and the reaper of
// killed children that did not die in time.
#pragma once

#include <sys/types.h>

#include <string>

namespace tolvanic::sys {

// One of the places among the children alive at once, held from before a child is started
// until it is reaped or handed to the reaper. Waits for a free place when all are taken.
class ChildSlot {
 public:
  ChildSlot();
  ~ChildSlot();
  ChildSlot(const ChildSlot&) = delete;
  ChildSlot& operator=(const ChildSlot&) = delete;
};

// Hands a child that was killed and has not ended (stuck in the kernel, as a reader of a hung
// mount is) to a background thread that reaps it once it dies. `command` names what it runs
// (see IsCommandStuck). Thread-safe.
void adoptKilledChild(pid_t pid, std::string command);

// Returns whether a child of that command is still held by the reaper: the same command would
// most likely get stuck on the same thing, and each run would leave one more process behind.
// Thread-safe.
bool IsCommandStuck(const std::string& command);

}  // namespace tolvanic::sys
