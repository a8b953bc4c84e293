/*
 * Checks how the task set is fetched, decoded, cached and polled. The FetchTasks tests call
 * fetchTasks directly and look at the request it sends, the number of attempts and the result or
 * error text. The PollTasks tests run pollTasks, mostly through PollRun, which owns the list, flag
 * and identity that the polling thread shares with the test. The DecodeReplies test feeds deeply
 * nested JSON to the task and registration decoders on a small stack, without a platform.
 */
#include "agent/tasks_poll.h"

#include <gtest/gtest.h>

#include <thread>

#include "registration/registration.h"
#include "support/capture_stdout.h"
#include "support/fake_platform.h"
#include "support/outcome.h"
#include "support/small_stack.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::agent {
namespace {

using testing::Answer;
using testing::FakePlatform;
using testing::kTasksPath;

// Gives the text in the cache's format, or the error in angle brackets, so that a failed encoding
// shows up in the comparison instead of needing a check of its own.
std::string encoded(const TasksResponse& tasks) {
  auto text = EncodeTasksResponse(tasks);
  return text ? *text : "<" + text.error().message() + ">";
}

TEST(FetchTasks, SendsTheBearerTokenAndTheIdUnencoded) {
  FakePlatform platform;
  // The base URL below ends in a slash and is joined as it stands, so the path starts with two
  // slashes and the answer must be set there.
  platform.SetDefault("//daemon/v1/tasks", {200, "{}"});
  ASSERT_OK(fetchTasks(platform.url() + "/", "id/7&x", "tok", testing::NoWaits()));
  auto requests = platform.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  // The slash and the ampersand of the id go out raw, not as %2F and %26.
  EXPECT_EQ(r.target, "//daemon/v1/tasks?server_id=id/7&x");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_FALSE(r.HasHeader("User-Agent"));
  EXPECT_EQ(r.body, "");
}

TEST(FetchTasks, DecodesNamesAndRecachesWhatItUnderstood) {
  struct Case {
    const char* name;
    const char* reply;
    const char* want_cache;
  };
  const Case cases[] = {
      {"unnamed monitor takes its key; keys in byte order; unknown keys dropped",
       R"({"role":"web","extra":1,"monitors":{"nginx":{"type":"service"},)"
       R"("k1":{"type":"url","name":"api","url":"http://x/?a=1&b=<2>"}},"maintenance_active":true})",
       R"({"role":"web","monitors":{"k1":{"type":"url","name":"api","url":"http://x/?a=1\u0026b=\u003c2\u003e"},)"
       R"("nginx":{"type":"service","name":"nginx"}},"maintenance_active":true})"},
      {"empty monitors object", R"({"monitors":{}})",
       R"({"role":"","monitors":{},"maintenance_active":false})"},
      {"no monitors", R"({"role":"db"})",
       R"({"role":"db","monitors":null,"maintenance_active":false})"},
      {"null monitors and keys without regard to case",
       R"({"ROLE":"x","monitors":null,"Maintenance_Active":true} and more)",
       R"({"role":"x","monitors":null,"maintenance_active":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.SetDefault(kTasksPath, {200, c.reply});
    auto tasks = fetchTasks(platform.url(), "s", "t", testing::NoWaits());
    ASSERT_OK(tasks);
    EXPECT_EQ(encoded(*tasks), c.want_cache);
  }
}

TEST(FetchTasks, FailuresFromThePlatform) {
  struct Case {
    const char* name;
    std::vector<Answer> script;
    const char* want_error;  // a trailing '*' matches a prefix
    // Counts attempts: 4 means the failure was retried until the tries ran out, 1 that it was
    // final.
    size_t want_requests;
  };
  // Server errors and cut connections are retried; other statuses, bad JSON, wrong types and
  // oversized replies are not. After four 500s the error quotes the last body, "d". The size limit
  // is 4194304 bytes, 4 MiB, and the huge reply is 100 times 1048576, well beyond it.
  const Case cases[] = {
      {"201 is a failure", {{201, "made"}}, "tasks fetch failed: 201 made", 1},
      {"404", {{404, ""}}, "tasks fetch failed: 404 ", 1},
      {"four 500s", {{500, "a"}, {500, "b"}, {500, "c"}, {500, "d"}}, "server error: 500 d", 4},
      {"not JSON", {{200, "<html>"}}, "json: parse error*", 1},
      {"monitors as a list",
       {{200, R"({"monitors":[]})"}},
       "json: cannot unmarshal array into field monitors of type object",
       1},
      {"maintenance as text",
       {{200, R"({"maintenance_active":"yes"})"}},
       "json: cannot unmarshal string into field maintenance_active of type bool",
       1},
      {"a monitor field of the wrong type",
       {{200, R"({"monitors":{"a":{"port":"80"}}})"}},
       "json: cannot unmarshal string into field port*",
       1},
      {"a 100 MiB reply",
       {{200, "", Answer::Kind::kHuge, 100u << 20}},
       "reply too large: more than 4194304 bytes",
       1},
      {"a cut connection, four times",
       {{200, "{\"role\":\"web\"}", Answer::Kind::kCutMidBody},
        {200, "{\"role\":\"web\"}", Answer::Kind::kCutMidBody},
        {200, "{\"role\":\"web\"}", Answer::Kind::kCutMidBody},
        {200, "{\"role\":\"web\"}", Answer::Kind::kCutMidBody}},
       "Get *",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.Script(kTasksPath, c.script);
    auto tasks = fetchTasks(platform.url(), "s", "t", testing::NoWaits());
    EXPECT_EQ(platform.Requests().size(), c.want_requests);
    testing::ExpectOutcome(tasks, c.want_error);
  }
}

// The 300 ms limit applies to one attempt, so four attempts take about 1.2 seconds, with no pauses
// between them.
TEST(FetchTasks, AServerThatNeverAnswersTimesOutOnEveryAttempt) {
  FakePlatform platform;
  platform.SetDefault(kTasksPath, {200, "", Answer::Kind::kNeverAnswer});
  auto tasks =
      fetchTasks(platform.url(), "s", "t", testing::NoWaits(std::chrono::milliseconds(300)));
  ASSERT_FALSE(tasks.has_value());
  EXPECT_NE(tasks.error().message().find("timeout"), std::string::npos) << tasks.error().message();
  EXPECT_EQ(platform.Requests().size(), 4u);
}

// Holds what pollTasks works on by reference, so it must outlive the thread. Once started, it
// needs Stop before it is destroyed, since destroying a joinable std::thread terminates the
// process.
struct PollRun {
  // The starting name, port and flag all differ from what the good reply brings, so both a change
  // and the lack of one can be seen.
  std::vector<collector::MonitorConfig> monitors{{"port", "old", 22}};
  // Guards monitors while the thread runs; maintenance is atomic and is read without it.
  std::mutex mu;
  std::atomic<bool> maintenance{true};
  httputil::SharedIdentity identity{{"s", "t"}};
  std::vector<std::string> errors;
  std::mutex errors_mu;
  base::StopSignal stop;
  std::thread thread;

  void Start(const std::string& url, const std::string& cache) {
    // url and cache are copied into the thread, because the caller's strings may be temporaries
    // that end before it does.
    thread = std::thread([this, url, cache] {
      // The 500 ms period leaves the test time to look at the state after the second failure,
      // before the third poll succeeds.
      pollTasks(
          url, identity, monitors, mu, maintenance, cache,
          [this](const base::Error& e) {
            std::lock_guard lock(errors_mu);
            errors.push_back(e.message());
          },
          stop, std::chrono::milliseconds(500), testing::NoWaits());
    });
  }
  void Stop() {
    // The signal must come first: the poll loop runs until it is raised, and join would otherwise
    // wait without end.
    stop.Raise();
    thread.join();
  }
};

TEST(PollTasks, FailedPollsChangeNothingAndSuccessReplacesEverything) {
  testing::TempDir dir;
  const std::string cache = dir.WriteFile("cache/tasks-cache.json", "old cache", 0600);
  FakePlatform platform;
  // Two kinds of failure: a status other than 200, then valid JSON of the wrong shape. The third
  // poll gets the default answer and succeeds.
  platform.Script(kTasksPath, {{201, "nope"}, {200, "[1]"}});
  platform.SetDefault(kTasksPath, {200, R"({"monitors":{"web":{"type":"port","port":80}}})"});
  testing::CaptureStdout out;
  PollRun run;
  run.Start(platform.url(), cache);
  ASSERT_TRUE(platform.WaitForRequests(kTasksPath, 2));
  {
    // Both failures are in; the list, flag and cache are as they were.
    std::lock_guard lock(run.mu);
    EXPECT_EQ(run.monitors.size(), 1u);
    EXPECT_EQ(run.monitors[0].Name, "old");
  }
  EXPECT_TRUE(run.maintenance);
  EXPECT_EQ(testing::ReadFile(cache), "old cache");
  ASSERT_TRUE(out.WaitFor("monitors updated", 1));
  run.Stop();

  // Read without errors_mu, since Stop has joined the thread that adds to the list.
  EXPECT_EQ(run.errors[0], "tasks poll: tasks fetch failed: 201 nope");
  EXPECT_EQ(run.errors[1], "tasks poll: json: cannot unmarshal array into an object");
  // Just the start is compared, as later polls may succeed and print before the stop.
  EXPECT_TRUE(out.Text().starts_with(
      "[tolvanic-client] monitors updated: 1 configured (maintenance=false)\n"));
  ASSERT_EQ(run.monitors.size(), 1u);
  EXPECT_EQ(run.monitors[0].Name, "web");
  EXPECT_EQ(run.monitors[0].Port, 80);
  EXPECT_FALSE(run.maintenance);
  EXPECT_EQ(testing::ReadFile(cache),
            R"({"role":"","monitors":{"web":{"type":"port","name":"web","port":80}},)"
            R"("maintenance_active":false})");
  EXPECT_EQ(testing::FileMode(cache), 0600);
}

// Replies nested as deep as the reader accepts, or far deeper, decoded on a small stack: the
// parse, the decoders and freeing the parsed reply all walk the nesting without recursion.
TEST(DecodeReplies, DeepNestingNeitherRecursesNorCopies) {
  // Makes depth opening and as many closing brackets: a depth of 2 gives [[]].
  auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // A growing object: the members after the deep one make its storage move more than once.
  auto members = [] {
    std::string more;
    for (int i = 0; i < 100; ++i) more += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    return more;
  };
  struct Case {
    std::string_view name;
    bool registration;  // else a task set
    std::string reply;
    std::string error;  // empty: decodes
    size_t monitors = 0;
  };
  // A task field lies inside three objects (the reply, monitors, m), so kMaxJsonDepth - 3 arrays
  // reach the limit exactly. A registered monitor lies inside four levels (the reply, config, the
  // list, the entry), hence - 4. A million levels must fail in the parser, before a decoder sees
  // them.
  const Case cases[] = {
      {"task field at the reader's limit", false,
       R"({"monitors":{"m":{"type":"log","path":)" + arrays(base::kMaxJsonDepth - 3) + "}}}",
       "json: cannot unmarshal array into field path of type string"},
      {"unknown task member at the limit", false,
       R"({"monitors":{"m":{"type":"port","port":80,"x":)" + arrays(base::kMaxJsonDepth - 3) +
           members() + "}}}",
       "", 1},
      {"task set a million deep", false, R"({"monitors":{"m":)" + arrays(1000000) + "}}",
       "json: exceeded max depth"},
      {"registered monitors at the limit", true,
       R"({"server_id":"s","config":{"monitors":[{"type":"port","x":)" +
           arrays(base::kMaxJsonDepth - 4) + members() + "}]}}",
       "", 1},
      {"registration a million deep", true, R"({"config":{"monitors":)" + arrays(1000000) + "}}",
       "json: exceeded max depth"},
  };
  // The parsed replies are locals of this lambda, so they are freed on the small stack too.
  testing::RunOnSmallStack([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Stays a success, with a count of 0, when a reply decodes but holds no monitors.
      base::Status decoded;
      size_t count = 0;
      if (c.registration) {
        // Registration decodes in two steps: the reply keeps its monitors as JSON, and
        // DecodeMonitorConfigs turns them into a list afterwards.
        auto reply = registration::DecodeRegisterResponse(c.reply);
        if (!reply) {
          decoded = base::Fail(reply.error());
        } else if (reply->Config.Monitors) {
          std::vector<collector::MonitorConfig> list;
          decoded = collector::DecodeMonitorConfigs(*reply->Config.Monitors, list);
          count = list.size();
        }
      } else {
        auto json = base::ParseJsonStream(c.reply);
        if (!json) {
          decoded = base::Fail(json.error());
        } else if (auto tasks = DecodeTasksResponse(*json); !tasks) {
          decoded = base::Fail(tasks.error());
        } else if (tasks->Monitors) {
          count = tasks->Monitors->size();
        }
      }
      EXPECT_EQ(decoded ? "" : decoded.error().message(), c.error);
      EXPECT_EQ(count, c.monitors);
    }
  });
}

// Runs on the test's own thread, so the exception can be caught. It must come before the first
// poll, whose failure would need the error callback that is null here.
TEST(PollTasks, NonPositivePeriodThrowsAsTheLoopStarts) {
  PollRun run;
  EXPECT_THROW(pollTasks("http://127.0.0.1:1", run.identity, run.monitors, run.mu, run.maintenance,
                         "/nonexistent/cache", nullptr, run.stop, std::chrono::seconds(0)),
               std::invalid_argument);
}

}  // namespace
}  // namespace tolvanic::agent
