#include "support/child_sampler.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace tolvanic::testing {
namespace {

// Returns the parent pid from /proc/<pid>/stat, or -1. The name field may hold spaces and
// parentheses, so the fields are read after its last ")".
pid_t parentOf(const char* pid) {
  std::string path = std::string("/proc/") + pid + "/stat";
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return -1;
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  int ppid = -1;
  if (close == nullptr || std::sscanf(close + 1, " %*c %d", &ppid) != 1) return -1;
  return ppid;
}

}  // namespace

int CountChildren() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  pid_t self = ::getpid();
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (parentOf(e->d_name) == self) ++n;
  }
  ::closedir(d);
  return n;
}

ChildSampler::ChildSampler()
    : thread_([this] {
        while (!stop_) {
          int n = CountChildren();
          if (n > max_) max_ = n;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }) {}

ChildSampler::~ChildSampler() {
  stop_ = true;
  thread_.join();
}

}  // namespace tolvanic::testing
