// Kills the built agent with SIGKILL at random moments of its start (registration saving
// state.json, the start-up fetch saving the tasks cache) and checks after every kill that
// each file it replaces is absent, the old complete version or a new complete one, and that
// at most one temporary file per file is left, which the next start removes.
//
// TOLVANIC_KILL_RUNS sets the number of kills (default 12; a few hundred by hand) and
// TOLVANIC_KILL_SEED the random seed (printed with every failure).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "base/json.h"
#include "installation.h"

namespace tolvanic::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Monitors in the tasks reply: enough that writing the cache takes a while to hit.
constexpr int kMonitors = 3000;

// A file the agent replaces in one step, and what a complete version of it looks like.
struct WatchedFile {
  std::string name;
  std::string path;  // as this test sees it
  std::string temp_prefix;
  std::function<bool(const base::Json&)> complete;
};

std::string tasksReply(const std::string& role) {
  std::string body = R"({"role":")" + role + R"(","maintenance_active":false,"monitors":{)";
  for (int i = 0; i < kMonitors; ++i) {
    if (i > 0) body += ',';
    body += R"("m)" + std::to_string(i) + R"(":{"type":"port","port":)" + std::to_string(i) + "}";
  }
  return body + "}}";
}

int envCount(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : fallback;
}

std::vector<std::string> tempFiles(const WatchedFile& file) {
  std::vector<std::string> found;
  std::error_code ec;
  auto dir = std::filesystem::path(file.path).parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename();
    if (name.starts_with(file.temp_prefix) && name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

class KillTest : public ::testing::Test {
 protected:
  KillTest() {
    files_ = {
        {"state.json", agent_.StatePath(), ".state-",
         [](const base::Json& j) {
           // A new version holds one registration's identity whole.
           auto id = j.value("server_id", std::string());
           auto token = j.value("session_token", std::string());
           return (id.starts_with("srv-") && token == "tok-" + id.substr(4)) ||
                  j == base::Json::parse(kOldState);
         }},
        {"tasks cache", agent_.CachePath(), ".tasks-",
         [](const base::Json& j) {
           return (j.value("role", "") == "a" || j.value("role", "") == "b") &&
                  j.contains("monitors") && j["monitors"].size() == kMonitors;
         }},
    };
  }

  // Every start registers afresh: the identity on disk is incomplete, and the platform hands
  // out a new one.
  void prepareRun(int run) {
    agent_.WriteStateText(kOldState);
    std::string n = std::to_string(run);
    agent_.platform.SetDefault(
        kRegisterPath,
        {201, R"({"server_id":"srv-)" + n + R"(","session_token":"tok-)" + n + R"("})"});
    agent_.platform.SetDefault(kTasksPath, {200, tasksReply(run % 2 ? "a" : "b")});
  }

  void checkFiles(const std::string& when) {
    for (const auto& file : files_) {
      SCOPED_TRACE(file.name + " " + when);
      std::error_code ec;
      if (std::filesystem::exists(file.path, ec)) {
        std::string text = ReadFile(file.path);
        auto json = base::ParseJson(text);
        ASSERT_TRUE(json.has_value())
            << "torn: " << text.size() << " bytes: " << text.substr(0, 80);
        EXPECT_TRUE(file.complete(*json)) << text.substr(0, 200);
      }
      EXPECT_LE(tempFiles(file).size(), 1u) << "temporary files pile up";
    }
  }

  static constexpr const char* kOldState = R"({"server_id":"old-id"})";
  Installation agent_;
  std::vector<WatchedFile> files_;
};

TEST_F(KillTest, FilesAreWholeAfterEveryKillAndStaleTemporariesGoAtTheNextStart) {
  const int runs = envCount("TOLVANIC_KILL_RUNS", 12);
  const unsigned seed = envCount("TOLVANIC_KILL_SEED", std::random_device{}());
  SCOPED_TRACE("TOLVANIC_KILL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);

  // A clean start measures how long a start takes up to the running line.
  prepareRun(0);
  auto began = std::chrono::steady_clock::now();
  {
    Process agent(agent_.Options());
    ASSERT_TRUE(agent.WaitForLine(kRunning, seconds(30))) << agent.out() << agent.err();
  }
  auto start_time =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
  checkFiles("after the clean start");

  for (int run = 1; run <= runs; ++run) {
    SCOPED_TRACE("kill " + std::to_string(run));
    prepareRun(run);
    size_t registers = agent_.platform.Requests(kRegisterPath).size();
    size_t fetches = agent_.platform.Requests(kTasksPath).size();
    Process agent(agent_.Options());
    // A third of the kills land anywhere in the start, the rest just after the reply that
    // leads to each write.
    std::uniform_int_distribution<int> jitter_ms(0, 40);
    switch (run % 3) {
      case 0:
        std::this_thread::sleep_for(milliseconds(
            std::uniform_int_distribution<int>(0, static_cast<int>(start_time.count()))(random)));
        break;
      case 1:
        agent_.platform.WaitForRequests(kRegisterPath, registers + 1, seconds(10));
        std::this_thread::sleep_for(milliseconds(jitter_ms(random)));
        break;
      case 2:
        agent_.platform.WaitForRequests(kTasksPath, fetches + 1, seconds(10));
        std::this_thread::sleep_for(milliseconds(jitter_ms(random)));
        break;
    }
    agent.Signal(SIGKILL);
    agent.Wait(seconds(10));
    checkFiles("after kill " + std::to_string(run));
    if (HasFatalFailure()) return;
  }

  // A start after the kills cleans up what they left and writes both files whole.
  prepareRun(runs + 1);
  Process agent(agent_.Options());
  ASSERT_TRUE(agent.WaitForLine(kRunning, seconds(30))) << agent.out() << agent.err();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(seconds(10)).exit_code, 0);
  checkFiles("after the last start");
  for (const auto& file : files_) {
    EXPECT_TRUE(std::filesystem::exists(file.path)) << file.name;
    EXPECT_TRUE(tempFiles(file).empty()) << file.name << " keeps temporary files";
  }
}

}  // namespace
}  // namespace tolvanic::testing
