// Kills a process that keeps messages in the spool with SIGKILL at random moments and checks
// after each kill that every kept file holds one whole message, that at most one temporary
// file is left, and that the next open removes it. The kills land mostly inside the writes:
// the messages are large and the bound is small, so the child also drops files as it goes.
//
// TOLVANIC_KILL_RUNS sets the number of kills (default 40; thousands by hand) and
// TOLVANIC_KILL_SEED the random seed (printed with every failure).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "base/json.h"
#include "spool/spool.h"
#include "support/temp_dir.h"

namespace tolvanic::spool {
namespace {

// Large enough that a write takes a while; four fit under the bound.
constexpr size_t kPad = 256 << 10;
constexpr int64_t kMaxBytes = 4 * (kPad + 64);

int envCount(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : fallback;
}

// Runs in the forked child: keeps messages until killed.
[[noreturn]] void keepForever(const std::string& dir) {
  auto spool = Spool::Open(dir, kMaxBytes);
  if (!spool) _exit(2);
  for (int n = 0;; ++n) {
    std::string message = "{\"n\":" + std::to_string(n) + ",\"pad\":\"" +
                          std::string(kPad, static_cast<char>('a' + n % 26)) + "\"}";
    if (!spool->Keep(message)) _exit(3);
  }
}

struct Listing {
  std::vector<std::string> messages, temporaries;
};

Listing list(const std::string& dir) {
  Listing out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    (name.ends_with(".tmp") ? out.temporaries : out.messages).push_back(name);
  }
  return out;
}

// A whole message: its pad is all one letter, the one its number gives.
bool whole(const std::string& text) {
  auto json = base::ParseJson(text);
  if (!json || !json->is_object() || !(*json)["n"].is_number_integer()) return false;
  const auto n = (*json)["n"].get<int64_t>();
  const std::string pad = (*json)["pad"].get<std::string>();
  return pad == std::string(kPad, static_cast<char>('a' + n % 26));
}

TEST(SpoolKillTest, KeptFilesAreWholeAfterEveryKillAndLeftoversGoAtTheNextOpen) {
  const int runs = envCount("TOLVANIC_KILL_RUNS", 40);
  const unsigned seed = envCount("TOLVANIC_KILL_SEED", std::random_device{}());
  SCOPED_TRACE("TOLVANIC_KILL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> life_us(0, 30000);
  testing::TempDir tmp;
  const std::string dir = tmp.Path("spool");

  size_t kills_with_a_temporary = 0;
  for (int run = 1; run <= runs; ++run) {
    SCOPED_TRACE("kill " + std::to_string(run));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) keepForever(dir);
    std::this_thread::sleep_for(std::chrono::microseconds(life_us(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;

    if (!std::filesystem::exists(dir)) continue;  // killed before it made the directory
    Listing found = list(dir);
    EXPECT_LE(found.temporaries.size(), 1u) << "temporary files pile up";
    kills_with_a_temporary += found.temporaries.size();
    auto spool = Spool::Open(dir, kMaxBytes);
    ASSERT_TRUE(spool.has_value()) << spool.error().message();
    EXPECT_TRUE(list(dir).temporaries.empty()) << "the open left a temporary file";
    uint64_t last = 0;
    for (const auto& entry : spool->Oldest(spool->Count())) {
      auto text = spool->Read(entry);
      ASSERT_TRUE(text.has_value()) << entry.path << ": " << text.error().message();
      EXPECT_TRUE(whole(*text)) << entry.path << " is torn: " << text->size() << " bytes";
      EXPECT_GT(entry.seq, last) << "out of order";
      last = entry.seq;
    }
    if (HasFailure()) return;
  }
  // Not asserted (timing decides), but a run that never caught a write proves little.
  std::printf("kills inside a write: %zu of %d\n", kills_with_a_temporary, runs);
}

}  // namespace
}  // namespace tolvanic::spool
