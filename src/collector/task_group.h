// collector: the tasks of one collection run. Each check runs on a worker thread of its own
// (base/workers.h), kept between runs, so a cycle reuses the threads of the one before instead
// of starting one per check.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace tolvanic::collector {

// Starts work on worker threads and waits for all of it. Start and Wait are called by one
// thread; the destructor waits too, so no work of the group outlives it.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the work on a worker thread; when no thread can be had, runs it on the caller's
  // thread before returning. The work must not throw.
  void Start(std::function<void()> work);
  // Returns once every started work has ended.
  void Wait();

 private:
  // Shared with the works, which signal their end through it after the group may be gone.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    size_t count = 0;
  };
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

}  // namespace tolvanic::collector
