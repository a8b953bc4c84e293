// A host tool that is slow to answer, for tests of many commands at once: sleeps
// TOLVANIC_SLOW_TOOL_MS milliseconds (default 20), prints "active" and exits 0. A compiled
// program, so that thousands of runs cost the tests little besides the wait.
#include <time.h>
#include <unistd.h>

#include <cstdlib>

int main() {
  const char* ms_text = std::getenv("TOLVANIC_SLOW_TOOL_MS");
  long ms = ms_text != nullptr ? std::atol(ms_text) : 20;
  timespec pause{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&pause, &pause) != 0) {
  }
  return ::write(1, "active\n", 7) == 7 ? 0 : 1;
}
