// selfproc: the agent's own resource use, read from /proc/self (stat, status, fd). The
// heartbeat makes one Sampler when it starts and takes one Reading per heartbeat.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "sys/host_root.h"

namespace tolvanic::selfproc {

// One sample of the agent's own figures, in the order the heartbeat sends them.
struct Reading {
  uint64_t RSSBytes = 0;  // resident memory in bytes (self_rss_bytes)
  double CPUPercent = 0;  // CPU use since the previous sample, 100 = one full processor
                          // (self_cpu_percent); neither rounded nor capped
  int64_t Tasks = 1;      // live threads of the process, the caller's included, never
                          // below 1 (self_goroutines)
  int64_t OpenFDs = 0;    // open file descriptors, the one used to count them included
                          // (self_open_fds)
};

// Measures CPU use between samples. Used by one thread (the heartbeat loop); no lock.
class Sampler {
 public:
  // Returns a sampler holding no previous reading: its first sample's CPU percent is 0.
  // The root is where /proc is read (a fixture tree in tests).
  explicit Sampler(sys::HostRoot root = sys::HostRoot()) : root_(std::move(root)) {}

  // Returns a sampler with 100 clock ticks per second, holding the current CPU reading and
  // then the current monotonic time.
  static Sampler New(const sys::HostRoot& root = sys::HostRoot::System());

  // Returns the four figures and keeps this sample's CPU reading and time for the next one.
  // Never fails: a figure that cannot be read is 0 (the task count is at least 1).
  Reading Sample();

 private:
  sys::HostRoot root_;
  uint64_t last_cpu_jiffies_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_wall_clock_;
  double clk_tck_ = 0;
};

}  // namespace tolvanic::selfproc
