// collector: the threads of one collection run. Each check gets a thread with a small stack,
// and finished threads are joined as they finish, so their stacks go back for reuse at once
// and a run of thousands of monitors holds only the stacks of the checks still running.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace tolvanic::collector {

// Starts work on threads and waits for all of them. Start and Wait are called by one thread;
// the destructor waits too, so no thread outlives the group.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the work on a thread of its own; when no thread can be made, runs it on the
  // caller's thread before returning. The work must not throw.
  void Start(std::function<void()> work);
  // Returns once every started work has ended and its thread has been joined.
  void Wait();

 private:
  static void* threadMain(void* arg);
  // Joins the threads that reported their end; with `block`, first waits for one to report.
  void reap(bool block);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pthread_t> finished_;  // guarded by mu_
  size_t running_ = 0;               // started and not yet joined; caller's thread only
};

}  // namespace tolvanic::collector
