// The whole agent against hostile or moved servers on loopback: an answer head that never
// ends, platform answers redirecting elsewhere, and a redirect within the platform.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "e2e/installation.h"
#include "support/proc_field.h"
#include "support/servers.h"

namespace tolvanic::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Answers every request with a status line and then header lines of `line_bytes` each, for as
// long as the client reads them (at most 20 s a connection).
class HeaderFlood {
 public:
  explicit HeaderFlood(size_t line_bytes) : line_bytes_(line_bytes) {
    listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HeaderFlood() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Connections() const { return connections_; }

 private:
  void serve() {
    for (;;) {
      base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) return;
      ++connections_;
      char buf[4096];
      if (::read(conn.get(), buf, sizeof buf) <= 0) continue;
      std::string status = "HTTP/1.1 200 OK\r\n";
      (void)::send(conn.get(), status.data(), status.size(), MSG_NOSIGNAL);
      auto until = std::chrono::steady_clock::now() + seconds(20);
      for (int n = 0; !stop_ && std::chrono::steady_clock::now() < until; ++n) {
        std::string line = "X-Filler-" + std::to_string(n) + ": " + std::string(line_bytes_, 'f') +
                           "\r\n";
        // Waits while the client does not read, so a stopped client is noticed.
        pollfd p{conn.get(), POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::send(conn.get(), line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
      }
    }
  }

  const size_t line_bytes_;
  base::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Samples a process's VmRSS (KiB) every 20 ms on a thread of its own; keeps the highest.
class RssSampler {
 public:
  explicit RssSampler(int pid) : status_("/proc/" + std::to_string(pid) + "/status") {
    thread_ = std::thread([this] {
      while (!stop_) {
        int64_t rss = ProcField(status_, "VmRSS");
        if (rss > max_) max_ = rss;
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
  }
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  int64_t Max() const { return max_; }
  int64_t Now() const { return ProcField(status_, "VmRSS"); }

 private:
  const std::string status_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> max_{0};
  std::thread thread_;
};

// A URL monitor's endpoint streams header lines without end: each cycle's check fails at the
// head's bound, naming it, and the agent's memory stays where it was (with no bound on the
// number of lines, one cycle took it past a gigabyte).
TEST(Wire, AnEndlessAnswerHeadIsCutAtItsBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator holds freed memory back on purpose";
#endif
  struct Case {
    std::string_view name;
    size_t line_bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"long lines", 4000, "answer head over 64 KiB"},
      {"short lines", 10, "answer head over 100 lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderFlood flood(c.line_bytes);
    Installation agent;
    agent.WriteState("srv-1");
    agent.platform.SetDefault(
        kTasksPath, {200, R"({"monitors":{"flood":{"type":"url","url":")" + flood.Url() +
                              R"(","timeout_seconds":5}}})"});
    Process run(agent.Options());
    ASSERT_TRUE(run.WaitForLine(kRunning, seconds(30))) << run.out() << run.err();
    RssSampler rss(run.pid());
    const int64_t before = rss.Now();
    ASSERT_TRUE(agent.platform.WaitForRequests(kEvidencePath, 3, seconds(60))) << run.out();
    const int64_t after = rss.Now();
    terminate(run);
    EXPECT_GE(flood.Connections(), 3);
    for (const auto& report : agent.platform.Requests(kEvidencePath)) {
      EXPECT_NE(report.body.find(c.reason), std::string::npos) << report.body;
    }
    // The reader holds one line and a few fields: what a cycle costs besides is small.
    EXPECT_LE(rss.Max() - before, 4096) << "KiB taken while reading";
    EXPECT_LE(after - before, 1024) << "KiB kept after the cycles";
  }
}

// Every platform request carries a credential (the server token, the session token in the
// body or the header): a redirect to any other origin is refused, names where it pointed, and
// the other host receives nothing.
TEST(Wire, PlatformRedirectsToAnotherOriginAreRefused) {
  LoopbackServer other;
  std::atomic<int> received{0};
  auto catcher = [&](const httplib::Request&, httplib::Response& res) {
    ++received;
    res.set_content(R"({"server_id":"stolen","session_token":"stolen"})", "application/json");
  };
  other.server().Get(".*", catcher);
  other.server().Post(".*", catcher);
  other.Start();
  struct Case {
    std::string_view name;
    const char* path;
    int status;
    bool registered;
  };
  const Case cases[] = {
      {"registration", kRegisterPath, 307, false},
      {"tasks", kTasksPath, 302, true},
      {"evidence", kEvidencePath, 308, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation agent;
    if (c.registered) agent.WriteState("srv-1");
    const std::string elsewhere = other.Url(std::string(c.path) + "?key=secret");
    agent.platform.SetDefault(c.path, {.status = c.status, .body = "moved", .location = elsewhere});
    const std::string refused = "refused to follow a redirect to another origin: \"" +
                                other.Url(std::string(c.path)) + "?***\"";
    if (!c.registered) {
      RunResult result = RunBinary(agent.Options(), seconds(30));
      EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
      EXPECT_NE(result.err.find("ERROR: registration failed: Post \"" + agent.platform.url() +
                                kRegisterPath + "\": " + refused),
                std::string::npos)
          << result.err;
    } else {
      Process run(agent.Options());
      ASSERT_TRUE(run.WaitForLine(kRunning, seconds(60))) << run.out() << run.err();
      if (std::string_view(c.path) == kEvidencePath) {
        EXPECT_TRUE(run.WaitForLine(refused, seconds(30))) << run.out();
      } else {
        ASSERT_TRUE(agent.platform.WaitForRequests(kHeartbeatPath, 1));
        terminate(run);
        const std::string error = body(agent.platform.Requests(kHeartbeatPath)[0])["last_error"];
        EXPECT_NE(error.find(refused), std::string::npos) << error;
      }
    }
    EXPECT_EQ(received, 0) << "the other host received a request";
  }
}

// A redirect within the platform is followed on the connection already open.
TEST(Wire, ARedirectWithinThePlatformKeepsTheConnection) {
  Installation agent;
  agent.WriteState("srv-1");
  const std::string moved = "/daemon/v1/evidence-moved";
  agent.platform.SetDefault(kEvidencePath, {.status = 307, .body = "", .location = moved});
  agent.platform.SetDefault(moved, {200, ""});
  Process run(agent.Options());
  ASSERT_TRUE(run.WaitForLine(kRunning, seconds(30))) << run.out() << run.err();
  ASSERT_TRUE(agent.platform.WaitForRequests(moved, 2, seconds(30))) << run.out();
  terminate(run);
  auto asked = agent.platform.Requests(kEvidencePath);
  auto followed = agent.platform.Requests(moved);
  ASSERT_GE(asked.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(followed[i].remote_port, asked[i].remote_port);
    EXPECT_EQ(followed[i].body, asked[i].body);  // a 307 sends the body again
  }
}

}  // namespace
}  // namespace tolvanic::testing
