// Samples how many child processes this test process has alive, on a thread of its own.
#pragma once

#include <atomic>
#include <thread>

namespace tolvanic::testing {

// Returns how many processes have this process as parent (zombies included).
int CountChildren();

class ChildSampler {
 public:
  // Starts sampling every two milliseconds.
  ChildSampler();
  // Stops sampling.
  ~ChildSampler();
  ChildSampler(const ChildSampler&) = delete;
  ChildSampler& operator=(const ChildSampler&) = delete;

  // Returns the most children seen alive at once so far.
  int Max() const { return max_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> max_{0};
  std::thread thread_;
};

}  // namespace tolvanic::testing
