// CheckLog on a 1 GiB log against a 10 KiB one, window 100: reading only the tail should make
// both cost the same. The large file is written once to /tmp and kept for later runs.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "collector/collector.h"

namespace {

constexpr off_t kLarge = off_t{1} << 30;
constexpr off_t kSmall = 10 << 10;

// Writes `size` bytes of log-like lines (every 50th an error) to `path` unless it is already
// there with that size. Returns the path.
std::string logFile(const std::string& path, off_t size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size == size) return path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block;
  for (int i = 0; block.size() < (1 << 20); ++i) {
    char line[160];
    int n = std::snprintf(line, sizeof line,
                          "2024-05-01T12:00:%02d.%06dZ web-%02d app[%d]: %s request id=%08x "
                          "path=/api/v1/items status=%d\n",
                          i % 60, i, i % 7, 1000 + i % 50, i % 50 == 0 ? "error" : "info", i * 7919,
                          i % 50 == 0 ? 500 : 200);
    block.append(line, static_cast<size_t>(n));
  }
  for (off_t written = 0; written < size;) {
    off_t n = std::min<off_t>(static_cast<off_t>(block.size()), size - written);
    out.write(block.data(), n);
    written += n;
  }
  return path;
}

void BM_CheckLog(benchmark::State& state) {
  off_t size = state.range(0);
  std::string path = logFile("/tmp/tolvanic-bench-" + std::to_string(size) + ".log", size);
  for (auto _ : state) {
    auto result = tolvanic::collector::CheckLog(path, "error|timeout", 100);
    benchmark::DoNotOptimize(result);
    if (result.Status == "error") state.SkipWithError("log check failed");
  }
  state.SetLabel(size == kLarge ? "1 GiB" : "10 KiB");
}
BENCHMARK(BM_CheckLog)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
