// selfproc internals shared with the tests: the parsers of /proc/self texts, the readers
// that use them, and the CPU percent rule.
#pragma once

#include <cstdint>
#include <string_view>

#include "sys/host_root.h"

namespace tolvanic::selfproc {

// Returns utime + stime from a /proc/<pid>/stat text, or 0 when the text has no ")" (the
// last one ends the command name), nothing after it, fewer than 13 fields after it, or a
// field that is not an unsigned decimal number.
uint64_t parseCPUJiffies(std::string_view stat);
// Returns the first "VmRSS:" line's value of a /proc/<pid>/status text times 1024, or 0.
uint64_t parseRSSBytes(std::string_view status);
// Returns the "Threads:" value of a /proc/<pid>/status text, or 0.
int64_t parseThreads(std::string_view status);

// Returns (now - last) ticks as a percentage of one processor over the elapsed seconds, or 0
// when the elapsed time or clk_tck is not positive or the reading went backwards.
double cpuPercent(uint64_t last, uint64_t now, double clk_tck, double elapsed_seconds);

// Returns utime + stime from the root's /proc/self/stat, or 0 when it cannot be read.
uint64_t readCPUJiffies(const sys::HostRoot& root);
// Returns the number of entries of the root's /proc/self/fd, or 0 when it cannot be listed.
int64_t readOpenFDs(const sys::HostRoot& root);

}  // namespace tolvanic::selfproc
