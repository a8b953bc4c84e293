/*
 * Runs CheckURL against loopback HTTP and TLS servers and checks the MonitorResult it returns. A
 * test registers its handlers before calling Start, builds URLs with srv.Url, and compares the
 * Monitor name, Status, Error and Value. An answered request reports the status code and elapsed
 * time in Value. A failed one is critical and repeats its Error there behind "request failed: ".
 * Timings vary between runs, so tookMs checks the fixed prefix and extracts the milliseconds for a
 * lower bound.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "collector/collector.h"
#include "expect.h"
#include "support/servers.h"

namespace tolvanic::collector {
namespace {

using testing::LoopbackServer;

// Answers /hop/N with a redirect to /hop/N-1 and /hop/0 with 200.
void addRedirectChain(httplib::Server& server) {
  // The number in the path is the count of redirects still to follow, so the server keeps no
  // state: /hop/3 leads through /hop/2 and /hop/1 to /hop/0, three redirects before the 200.
  server.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content("done", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1));
    }
  });
}

// Expects the value "<prefix><digits>ms)" and returns the milliseconds, or -1.
long tookMs(const MonitorResult& r, std::string_view prefix) {
  // get_if gives null when Value holds another alternative, so a wrong type becomes a test failure
  // instead of an exception.
  const auto* value = std::get_if<std::string>(&r.Value);
  if (value == nullptr || !value->starts_with(prefix) || !value->ends_with("ms)")) {
    ADD_FAILURE() << "value: " << (value ? *value : "(integer)");
    return -1;
  }
  // The 3 is the length of "ms)". For "HTTP 200 (took 12ms)" the prefix has 15 of the 20
  // characters, and 20 - 15 - 3 leaves the two digits "12".
  std::string digits = value->substr(prefix.size(), value->size() - prefix.size() - 3);
  // Rejecting signs, points and blanks here also keeps stol from throwing on text that has no
  // number.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    ADD_FAILURE() << "value: " << *value;
    return -1;
  }
  return std::stol(digits);
}

TEST(CheckURL, StatusesAgainstTheExpectedOne) {
  LoopbackServer srv;
  srv.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("fine", "text/plain");
  });
  srv.server().Get("/empty",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  srv.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server's own delay
    res.set_content("late", "text/plain");
  });
  addRedirectChain(srv.server());
  srv.Start();

  struct Case {
    std::string_view name;
    std::string path;
    int64_t expect;
    std::string status;
    std::string prefix;
  };
  const Case cases[] = {
      {"expected 200", "/ok", 200, "ok", "HTTP 200 (took "},
      {"204 against 200", "/empty", 200, "critical", "got 204, expected 200 (took "},
      {"204 expected", "/empty", 204, "ok", "HTTP 204 (took "},
      {"no expectation takes any status", "/empty", 0, "ok", "HTTP 204 (took "},
      {"missing page", "/nowhere", 200, "critical", "got 404, expected 200 (took "},
      {"three redirects", "/hop/3", 200, "ok", "HTTP 200 (took "},
      {"nine redirects", "/hop/9", 200, "ok", "HTTP 200 (took "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = srv.Url(c.path);
    MonitorResult r = CheckURL(url, c.expect, 5);
    EXPECT_EQ(r.Monitor, "url:" + url);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Error, "");
    EXPECT_GE(tookMs(r, c.prefix), 0);
  }
  // The handler sleeps 300 ms before it answers, so a smaller figure would mean the wait for the
  // server was not counted.
  EXPECT_GE(tookMs(CheckURL(srv.Url("/slow"), 200, 5), "HTTP 200 (took "), 300);
}

TEST(CheckURL, FailedRequestsAreCritical) {
  LoopbackServer srv;
  testing::Gate gate;
  // The handler stays blocked until the gate opens after the loop, so the one-second limit has to
  // expire on the client's side.
  srv.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    gate.Wait();
    res.set_content("late", "text/plain");
  });
  addRedirectChain(srv.server());
  srv.Start();

  struct Case {
    std::string_view name;
    std::string url;
    int64_t timeout;
    std::string error_suffix;
  };
  // Together with the nine-redirect row of the previous test, /hop/10 pins the limit from both
  // sides: nine are followed, the tenth ends the request.
  const Case cases[] = {
      {"ten redirects", srv.Url("/hop/10"), 5, "stopped after 10 redirects"},
      {"time limit", srv.Url("/hang"), 1, "timeout after 1000 ms awaiting headers"},
      {"no scheme", "127.0.0.1/x", 5, R"(unsupported protocol scheme "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorResult r = CheckURL(c.url, 200, c.timeout);
    EXPECT_EQ(r.Monitor, "url:" + c.url);
    EXPECT_EQ(r.Status, "critical");
    EXPECT_TRUE(r.Error.ends_with(c.error_suffix)) << r.Error;
    EXPECT_EQ(r.Value, ResultValue("request failed: " + r.Error));
  }
  gate.Open();
}

TEST(CheckURL, SelfSignedCertificateIsCritical) {
  tolvanic::testing::TempDir dir;
  auto cert = testing::MakeSelfSignedCert(dir);
  LoopbackServer srv(cert.cert, cert.key);
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  srv.Start();
  MonitorResult r = CheckURL(srv.Url("/"), 200, 5);
  EXPECT_EQ(r.Status, "critical");
  // The certificate was refused, not TLS left unavailable.
  EXPECT_NE(r.Error.find("tls: failed to verify certificate"), std::string::npos) << r.Error;
  EXPECT_EQ(r.Value, ResultValue("request failed: " + r.Error));
}

TEST(CheckURL, NeverReadsTheBody) {
  LoopbackServer srv;
  std::atomic<bool> streaming{true};
  srv.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    // The provider keeps producing 64 KiB chunks until streaming turns false, so the response has
    // no end that a client could wait for.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      std::string chunk(64 << 10, 'x');
      return streaming.load() && sink.write(chunk.data(), chunk.size());
    });
  });
  srv.Start();
  MonitorResult r = CheckURL(srv.Url("/endless"), 200, 2);
  // Cleared before the assertions so that the provider returns false and the server's handler can
  // finish.
  streaming = false;
  EXPECT_EQ(r.Status, "ok") << r.Error;
  EXPECT_GE(tookMs(r, "HTTP 200 (took "), 0);
}

}  // namespace
}  // namespace tolvanic::collector
