// sys internals of the command runner: the cap on children alive at once, the list of the
// process groups of running commands, and the reaper of killed children that did not die in
// time.
#pragma once

#include <sys/types.h>

#include <shared_mutex>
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

// Held while a command starts, from before its spawn until its process group is listed (see
// listed()), so no one asking about the groups meets a command that runs unlisted, and the kill
// at the agent's end cannot miss one that is starting.
class CommandStart {
 public:
  CommandStart();
  CommandStart(const CommandStart&) = delete;
  CommandStart& operator=(const CommandStart&) = delete;
  // Lists the started child's process group (the child leads it).
  void listed(pid_t pid);

 private:
  std::shared_lock<std::shared_timed_mutex> lock_;
};

// Reaps the child once it has ended, taking its group off the list first: while a group is
// listed its first process is unreaped, so no other process can take its number and a kill of
// a listed group reaches only that command. With `block`, waits for the end. Returns whether
// the child is gone (reaped, or not a child of ours any more); `status` gets its wait status.
bool reapCommand(pid_t pid, int& status, bool block);

// Hands a child that was killed and has not ended (stuck in the kernel, as a reader of a hung
// mount is) to a background thread that reaps it once it dies. `command` names what it runs
// (see IsCommandStuck). Thread-safe.
void adoptKilledChild(pid_t pid, std::string command);

// Returns whether a child of that command is still held by the reaper: the same command would
// most likely get stuck on the same thing, and each run would leave one more process behind.
// Thread-safe.
bool IsCommandStuck(const std::string& command);

}  // namespace tolvanic::sys
