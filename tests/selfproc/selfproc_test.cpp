/*
 * Checks the parsers that turn proc stat and status text into CPU ticks, resident bytes and a
 * thread count, and the sampler built on them. Fixture tests point the sampler at a proc tree in a
 * temporary directory; the last test measures the running process. CPU use is the difference of
 * two readings, so those tests depend on what was read before.
 */
#include "selfproc/selfproc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "selfproc/selfproc_internal.h"
#include "support/temp_dir.h"

namespace tolvanic::selfproc {
namespace {

using testing::TempDir;

// The fields after the command name: state, then ten others, then utime and stime.
std::string statText(std::string_view name, uint64_t utime, uint64_t stime) {
  return "4242 (" + std::string(name) + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 " +
         std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 5 0 123\n";
}

TEST(ParseCPUJiffies, UsesTheFieldsAfterTheLastParenthesis) {
  struct Case {
    std::string name;
    std::string stat;
    uint64_t want;
  };
  // Text without two usable tick fields gives 0, not a partial sum. For the name "a) b", cutting
  // at the first parenthesis would shift the fields by one and give 0 + 7 = 7 instead of 7 + 3 =
  // 10.
  const std::vector<Case> cases = {
      {"plain name", statText("tolvanic-client", 50, 25), 75},
      {"name with blank and parenthesis", statText("a) b", 7, 3), 10},
      {"name a) b) c", "1 (a) b) R 1 1 1 0 -1 0 0 0 0 0 7 3 0", 10},
      {"ends right after the parenthesis", "1 (a)", 0},
      {"only a blank after the parenthesis", "1 (a) ", 0},
      {"no parenthesis", "1 a S 1 1 1 0 -1 0 0 0 0 0 7 3 0", 0},
      {"twelve fields", "1 (a) S 1 1 1 0 -1 0 0 0 0 0 7", 0},
      {"exactly thirteen fields", "1 (a) S 1 1 1 0 -1 0 0 0 0 0 7 3", 10},
      {"utime not a number", "1 (a) S 1 1 1 0 -1 0 0 0 0 0 x 3 0", 0},
      {"negative stime", "1 (a) S 1 1 1 0 -1 0 0 0 0 0 7 -3 0", 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseCPUJiffies(c.stat), c.want);
  }
}

TEST(ParseStatus, ReadsVmRSSAndThreads) {
  struct Case {
    std::string name;
    std::string status;
    uint64_t rss;
    int64_t threads;
  };
  const std::vector<Case> cases = {
      {"kernel form", "Name:\tx\nVmRSS:\t    2048 kB\nThreads:\t7\n", 2097152, 7},
      {"first VmRSS line counts", "VmRSS: 1 kB\nVmRSS: 2 kB\n", 1024, 0},
      {"no unit", "VmRSS:\t2048\nThreads:\n", 0, 0},
      {"not a number", "VmRSS: 12a kB\nThreads: x\n", 0, 0},
      {"neither line", "Name:\tx\nVmSize:\t4 kB\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseRSSBytes(c.status), c.rss);
    EXPECT_EQ(parseThreads(c.status), c.threads);
  }
}

TEST(CPUPercent, IsTicksPerSecondOfOneProcessor) {
  struct Case {
    uint64_t last, now;
    double clk_tck, elapsed, want;
  };
  // The first row is 50 ticks at 100 per second, so 0.5 s of CPU in 10 s. The counts are unsigned:
  // 100 - 150 would wrap to a huge number if subtracted unchecked.
  const std::vector<Case> cases = {
      {100, 150, 100, 10, 5},  // 50 ticks over 10 s
      {0, 300, 100, 1, 300},   // three processors busy: not capped
      {150, 100, 100, 10, 0},  // reading went backwards
      {100, 150, 100, 0, 0},   // no time passed
      {100, 150, 100, -1, 0},  // clock went backwards
      {100, 150, 0, 10, 0},    // no tick rate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.last << " -> " << c.now << " over " << c.elapsed);
    EXPECT_DOUBLE_EQ(cpuPercent(c.last, c.now, c.clk_tck, c.elapsed), c.want);
  }
}

class SamplerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.WriteFile("proc/self/stat", statText("agent", 100, 0));
    tree_.WriteFile("proc/self/status", "Name:\tagent\nVmRSS:\t2048 kB\nThreads:\t4\n");
    for (const char* fd : {"0", "1", "2"}) tree_.WriteFile(std::string("proc/self/fd/") + fd, "");
  }
  TempDir tree_;
  // Built from the path of tree_, so it must be declared after it.
  sys::HostRoot root_{tree_.path()};
};

TEST_F(SamplerFixture, ReadsEveryFigureAndMeasuresCPUSinceTheLastSample) {
  // New takes the starting reading, 100 ticks here, so the stat file has to change after it: the
  // sample then sees 150 + 50 = 200. The percentage depends on the real time passed, hence the
  // loose check.
  Sampler sampler = Sampler::New(root_);
  tree_.WriteFile("proc/self/stat", statText("agent", 150, 50));
  Reading first = sampler.Sample();
  EXPECT_GT(first.CPUPercent, 0);
  EXPECT_EQ(first.RSSBytes, 2097152u);
  EXPECT_EQ(first.Tasks, 4);
  EXPECT_EQ(first.OpenFDs, 3);

  // A failed reading gives 0 and is stored all the same.
  tree_.WriteFile("proc/self/stat", "garbage");
  EXPECT_EQ(sampler.Sample().CPUPercent, 0);
  tree_.WriteFile("proc/self/stat", statText("agent", 150, 50));
  // The garbage left 0 as the last reading, so 200 ticks count as a rise. Had the earlier 200 been
  // kept, the difference would be 0.
  EXPECT_GT(sampler.Sample().CPUPercent, 0);
}

TEST_F(SamplerFixture, ASamplerNotMadeByNewReportsNoCPUAtFirst) {
  Sampler sampler(root_);
  EXPECT_EQ(sampler.Sample().CPUPercent, 0);
}

TEST(Sampler, UnreadableProcGivesZerosAndAtLeastOneTask) {
  TempDir empty;
  Sampler sampler = Sampler::New(sys::HostRoot(empty.path()));
  Reading r = sampler.Sample();
  EXPECT_EQ(r.RSSBytes, 0u);
  EXPECT_EQ(r.CPUPercent, 0);
  // Text without a thread count parses as 0, but the sampler does not go below one task.
  EXPECT_EQ(r.Tasks, 1);
  EXPECT_EQ(r.OpenFDs, 0);
}

TEST(Sampler, MeasuresThisProcess) {
  Sampler sampler = Sampler::New();
  Reading before = sampler.Sample();
  EXPECT_GT(before.RSSBytes, 0u);
  EXPECT_GE(before.Tasks, 1);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Declared before the threads so that it outlives them. Each jthread joins in its destructor,
  // which would hang without the count_down below.
  std::latch release(1);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { release.wait(); });
  // Burn CPU until the kernel has charged at least one tick to this process.
  const sys::HostRoot& proc = sys::HostRoot::System();
  // Read after the sampler's own reading, so a tick past this value is also past the one the
  // sampler stored. The 30 s limit turns a stuck counter into a failed check instead of a hang.
  uint64_t start = readCPUJiffies(proc);
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (readCPUJiffies(proc) == start && std::chrono::steady_clock::now() < give_up) {
  }

  Reading after = sampler.Sample();
  EXPECT_GT(after.CPUPercent, 0);
  EXPECT_EQ(after.OpenFDs, before.OpenFDs + 2);
  EXPECT_EQ(after.Tasks, before.Tasks + 2);
  release.count_down();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tolvanic::selfproc
