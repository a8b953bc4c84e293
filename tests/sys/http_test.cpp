#include "sys/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "base/text.h"
#include "support/scoped_env.h"
#include "support/servers.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "sys/runner.h"

namespace tolvanic::sys {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using testing::Gate;
using ::testing::HasSubstr;
using testing::LoopbackServer;
using testing::RawListener;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

// The request headers a client sent, names lower-cased (httplib adds four of its own).
std::map<std::string, std::string> sentHeaders(const httplib::Request& req) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : req.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    out[base::ToLowerAscii(name)] = value;
  }
  return out;
}

base::Result<HttpResponse> get(const std::string& url, std::chrono::milliseconds timeout = 30s) {
  return Client(timeout).Do(HttpRequest{.url = url});
}

// Every test starts from an environment without proxies or trust-store overrides.
class HttpTest : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<ScopedEnv>> env_ = [] {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
          "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    return env;
  }();
};

TEST_F(HttpTest, ReturnsStatusAndBody) {
  LoopbackServer srv;
  srv.server().Get("/hello", [](const auto&, auto& res) { res.set_content("hi", "text/plain"); });
  srv.server().Get("/missing", [](const auto&, auto& res) {
    res.status = 404;
    res.set_content("no such thing", "text/plain");
  });
  srv.Start();

  auto ok = get(srv.Url("/hello"));
  ASSERT_OK(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hi");
  EXPECT_FALSE(ok->truncated);

  // A status is an answer, not an error.
  auto missing = get(srv.Url("/missing"));
  ASSERT_OK(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such thing");
}

TEST_F(HttpTest, SendsOnlyTheCallersHeadersAndTheWholeBodyEachTime) {
  LoopbackServer srv;
  std::mutex mu;
  std::vector<std::map<std::string, std::string>> headers;
  std::vector<std::string> bodies;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    headers.push_back(sentHeaders(req));
    bodies.push_back(req.body);
    res.set_content("ok", "text/plain");
  };
  srv.server().Post("/p", record);
  srv.server().Get("/g", record);
  srv.Start();

  // Large enough that some clients would announce it with Expect: 100-continue.
  std::string big(2 << 20, 'x');
  Client client(30s);
  HttpRequest post{.method = "POST",
                   .url = srv.Url("/p"),
                   .headers = {{"Content-Type", "application/json"}},
                   .body = big};
  ASSERT_OK(client.Do(post));
  ASSERT_OK(client.Do(post));
  ASSERT_OK(client.Do(HttpRequest{.method = "POST", .url = srv.Url("/p"), .body = "raw"}));
  ASSERT_OK(
      client.Do(HttpRequest{.url = srv.Url("/g"), .headers = {{"Authorization", "Bearer tok"}}}));

  using Headers = std::map<std::string, std::string>;
  std::string host = "127.0.0.1:" + std::to_string(srv.port());
  Headers json_post = {{"host", host},
                       {"accept-encoding", "gzip"},
                       {"content-type", "application/json"},
                       {"content-length", std::to_string(big.size())}};
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[0], json_post);
  EXPECT_EQ(headers[1], json_post);
  EXPECT_EQ(bodies[0], big);
  EXPECT_EQ(bodies[1], big);
  EXPECT_EQ(headers[2],
            (Headers{{"host", host}, {"accept-encoding", "gzip"}, {"content-length", "3"}}));
  EXPECT_EQ(bodies[2], "raw");
  EXPECT_EQ(
      headers[3],
      (Headers{{"host", host}, {"accept-encoding", "gzip"}, {"authorization", "Bearer tok"}}));
}

std::string gzipped(std::string_view text) {
  std::string packed;
  httplib::detail::gzip_compressor gz;
  gz.compress(text.data(), text.size(), true, [&](const char* data, size_t n) {
    packed.append(data, n);
    return true;
  });
  return packed;
}

TEST_F(HttpTest, DecodesGzipTransparently) {
  std::string text(10000, 'a');
  std::string packed = gzipped(text);
  LoopbackServer srv;
  srv.server().Get("/z", [&](const auto&, auto& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(packed, "application/octet-stream");
  });
  srv.Start();
  auto r = get(srv.Url("/z"));
  ASSERT_OK(r);
  EXPECT_EQ(r->body, text);
}

// Serves /r/N as a 302 to /r/N-1 and /r/0 as 200 "done"; /see/CODE answers CODE with a
// location of /echo, which reports the method and body it received.
void addRedirects(httplib::Server& s) {
  s.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("done", "text/plain");
      return;
    }
    res.set_redirect("/r/" + std::to_string(n - 1), 302);
    res.set_content("redirect body", "text/plain");
  });
  s.Post(R"(/see/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/echo", std::stoi(req.matches[1]));
  });
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.body, "text/plain");
  };
  s.Get("/echo", echo);
  s.Post("/echo", echo);
  s.Get("/no-location", [](const auto&, auto& res) {
    res.status = 302;
    res.set_content("moved, but where?", "text/plain");
  });
}

TEST_F(HttpTest, FollowsUpToTenRequestsInAll) {
  LoopbackServer srv;
  addRedirects(srv.server());
  srv.Start();

  auto nine = get(srv.Url("/r/9"));
  ASSERT_OK(nine);
  EXPECT_EQ(nine->status, 200);
  EXPECT_EQ(nine->body, "done");

  auto ten = get(srv.Url("/r/10"));
  ASSERT_FALSE(ten.has_value());
  EXPECT_THAT(ten.error().message(), StartsWith("Get \"" + srv.Url("/r/")));
  EXPECT_THAT(ten.error().message(), EndsWith(": stopped after 10 redirects"));

  // A redirect answer without a location is the final response.
  auto final = get(srv.Url("/no-location"));
  ASSERT_OK(final);
  EXPECT_EQ(final->status, 302);
  EXPECT_EQ(final->body, "moved, but where?");
}

TEST_F(HttpTest, RedirectsChangeMethodsAsBrowsersDo) {
  LoopbackServer srv;
  addRedirects(srv.server());
  srv.Start();
  struct Case {
    int code;
    std::string echoed;
  };
  const Case cases[] = {
      {301, "GET "}, {302, "GET "}, {303, "GET "}, {307, "POST data"}, {308, "POST data"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = Client(30s).Do(HttpRequest{.method = "POST",
                                            .url = srv.Url("/see/" + std::to_string(c.code)),
                                            .headers = {{"Content-Type", "text/plain"}},
                                            .body = "data"});
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.echoed);
  }
}

TEST_F(HttpTest, TimeLimitEndsASilentServer) {
  LoopbackServer srv;
  Gate gate;
  srv.server().Get("/slow", [&](const auto&, auto& res) {
    gate.Wait();
    res.set_content("late", "text/plain");
  });
  srv.Start();
  auto r = get(srv.Url("/slow"), 200ms);
  gate.Open();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Get \"" + srv.Url("/slow") + "\": timeout after 200 ms awaiting headers");
}

TEST_F(HttpTest, FailureMessages) {
  struct Case {
    std::string_view name;
    HttpRequest request;
    std::string message;
  };
  const Case cases[] = {
      {"refused",
       {.url = "http://127.0.0.1:1/x"},
       "Get \"http://127.0.0.1:1/x\": connect to 127.0.0.1:1: connection refused"},
      {"method in title case",
       {.method = "POST", .url = "http://127.0.0.1:1/x"},
       "Post \"http://127.0.0.1:1/x\": connect to 127.0.0.1:1: connection refused"},
      {"password hidden",
       {.url = "http://user:secret@127.0.0.1:1/"},
       "Get \"http://user:***@127.0.0.1:1/\": connect to 127.0.0.1:1: connection refused"},
      {"no scheme",
       {.url = "example.com/x"},
       "Get \"example.com/x\": unsupported protocol scheme \"\""},
      {"other scheme",
       {.url = "file:///etc/passwd"},
       "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"bad method",
       {.method = "GET /admin HTTP/1.1\r\nX:", .url = "http://127.0.0.1:1/"},
       "net/http: invalid method \"GET /admin HTTP/1.1\\r\\nX:\""},
      {"header injection",
       {.url = "http://127.0.0.1:1/", .headers = {{"X-A", "1\r\nX-B: 2"}}},
       "Get \"http://127.0.0.1:1/\": net/http: invalid header field value for \"X-A\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Client(5s).Do(c.request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(HttpTest, CapsTheBody) {
  LoopbackServer srv;
  srv.server().Get("/big", [](const auto&, auto& res) {
    res.set_content(std::string(100000, 'b'), "text/plain");
  });
  srv.server().Get("/big500", [](const auto&, auto& res) {
    res.status = 500;
    res.set_content(std::string(100000, 'f'), "text/plain");
  });
  srv.Start();
  auto cut = Client(30s).Do(HttpRequest{.url = srv.Url("/big"), .body_cap = 1000});
  ASSERT_OK(cut);
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, std::string(1000, 'b'));
  EXPECT_TRUE(cut->truncated);

  auto exact = Client(30s).Do(HttpRequest{.url = srv.Url("/big"), .body_cap = 100000});
  ASSERT_OK(exact);
  EXPECT_EQ(exact->body.size(), 100000u);
  EXPECT_FALSE(exact->truncated);

  // The error cap holds for error answers only.
  auto success = Client(30s).Do(
      HttpRequest{.url = srv.Url("/big"), .body_cap = 100000, .error_body_cap = 1000});
  ASSERT_OK(success);
  EXPECT_EQ(success->body.size(), 100000u);
  auto failed = Client(30s).Do(
      HttpRequest{.url = srv.Url("/big500"), .body_cap = 100000, .error_body_cap = 1000});
  ASSERT_OK(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, std::string(1000, 'f'));
  EXPECT_TRUE(failed->truncated);
}

TEST_F(HttpTest, HeadersOnlyNeverReadsTheBody) {
  LoopbackServer srv;
  addRedirects(srv.server());
  std::atomic<bool> stream_ended{false};
  srv.server().Get("/endless", [&](const auto&, auto& res) {
    res.status = 503;
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      std::string chunk(16384, 'e');
      while (sink.write(chunk.data(), chunk.size())) {
      }
      stream_ended = true;
      return false;
    });
  });
  srv.Start();

  // Were the body read, the exchange would run into the minute-long limit and fail.
  auto r = Client(60s).Do(HttpRequest{.url = srv.Url("/endless"), .headers_only = true});
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "");

  // Redirects on the way are still followed.
  auto redirected = Client(60s).Do(HttpRequest{.url = srv.Url("/r/3"), .headers_only = true});
  ASSERT_OK(redirected);
  EXPECT_EQ(redirected->status, 200);
}

class TlsTest : public HttpTest {
 protected:
  TempDir dir_;
  testing::CertFiles cert_ = testing::MakeSelfSignedCert(dir_);
  LoopbackServer srv_{cert_.cert, cert_.key};
  std::vector<int> client_ports_;
  std::mutex mu_;

  void SetUp() override {
    srv_.server().Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      client_ports_.push_back(req.remote_port);
      res.set_content("secure", "text/plain");
    });
    srv_.Start(/*keep_alive=*/true);
  }
};

TEST_F(TlsTest, RefusesAnUntrustedCertificate) {
  auto r = get(srv_.Url("/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("Get \"" + srv_.Url("/") + "\": "));
  EXPECT_THAT(r.error().message(), HasSubstr("certificate"));
}

TEST_F(TlsTest, TrustsTheUsualEnvironmentOverrides) {
  {
    ScopedEnv file("SSL_CERT_FILE", cert_.cert);
    auto r = get(srv_.Url("/"));
    ASSERT_OK(r);
    EXPECT_EQ(r->body, "secure");
  }
  {
    std::string hashed = dir_.MakeDir("hashed");
    dir_.WriteFile("hashed/test.pem", testing::ReadFile(cert_.cert));
    ASSERT_TRUE(RunCommand(Command{.argv = {"openssl", "rehash", hashed}}).Ok());
    ScopedEnv cert_dir("SSL_CERT_DIR", hashed);
    ASSERT_OK(get(srv_.Url("/")));
  }
  // The certificate names 127.0.0.1 only: the host name check refuses "localhost".
  ScopedEnv file("SSL_CERT_FILE", cert_.cert);
  auto wrong_name = get("https://localhost:" + std::to_string(srv_.port()) + "/");
  ASSERT_FALSE(wrong_name.has_value());
}

TEST_F(TlsTest, LaterExchangesReuseTheConnection) {
  ScopedEnv file("SSL_CERT_FILE", cert_.cert);
  // A new client per exchange, as every caller makes one.
  for (int i = 0; i < 3; ++i) ASSERT_OK(get(srv_.Url("/")));
  std::lock_guard lock(mu_);
  ASSERT_EQ(client_ports_.size(), 3u);
  EXPECT_EQ(client_ports_[1], client_ports_[0]);
  EXPECT_EQ(client_ports_[2], client_ports_[0]);
}

// Requests carry tokens: once an exchange is on https, no hop may take it to plain http.
TEST_F(TlsTest, NeverFollowsARedirectFromHttpsToHttp) {
  ScopedEnv file("SSL_CERT_FILE", cert_.cert);
  std::atomic<int> plain_requests{0};
  LoopbackServer tls(cert_.cert, cert_.key);
  LoopbackServer plain;
  plain.server().Post(".*", [&](const auto&, auto& res) {
    ++plain_requests;
    res.set_content("caught", "text/plain");
  });
  plain.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/to-https") {
      res.set_redirect(tls.Url("/to-http"), 307);
      return;
    }
    ++plain_requests;
    res.set_content("caught", "text/plain");
  });
  plain.Start();
  tls.server().Post("/to-http",
                    [&](const auto&, auto& res) { res.set_redirect(plain.Url("/catch"), 307); });
  tls.server().Get("/to-http",
                   [&](const auto&, auto& res) { res.set_redirect(plain.Url("/catch"), 302); });
  tls.server().Get("/to-https", [&](const auto&, auto& res) { res.set_redirect("/", 302); });
  tls.server().Get("/", [](const auto&, auto& res) { res.set_content("secure", "text/plain"); });
  tls.Start();

  const std::string refused =
      "\": refused to follow a redirect from https to http: \"" + plain.Url("/catch") + "\"";
  struct Case {
    const char* name;
    HttpRequest request;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"a post with its token",
       {.method = "POST", .url = tls.Url("/to-http"), .body = "token"},
       "Post \"" + tls.Url("/to-http") + refused},
      {"http to https, then back to http",
       {.url = plain.Url("/to-https")},
       "Get \"" + tls.Url("/to-http") + refused},
      {"https to https is followed", {.url = tls.Url("/to-https")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Client(30s).Do(c.request);
    if (c.want_error.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(r->body, "secure");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want_error);
    }
  }
  EXPECT_EQ(plain_requests, 0) << "the plain server received a request";
}

TEST_F(HttpTest, ProxiesFromTheEnvironmentButNeverLoopback) {
  RawListener proxy("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  LoopbackServer direct;
  direct.server().Get("/", [](const auto&, auto& res) { res.set_content("direct", "text/plain"); });
  direct.Start();

  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::string expect_line;  // the request line the proxy sees, or "" when none
  };
  const std::string far = "http://tolvanic-proxy-test.invalid/x";
  const Case cases[] = {
      {"upper case", {{"HTTP_PROXY", proxy_url}}, far, "GET " + far + " HTTP/1.1"},
      {"lower case", {{"http_proxy", proxy_url}}, far, "GET " + far + " HTTP/1.1"},
      {"https goes through CONNECT",
       {{"HTTPS_PROXY", proxy_url}},
       "https://tolvanic-proxy-test.invalid/",
       "CONNECT tolvanic-proxy-test.invalid:443 HTTP/1.1"},
      {"http proxy not used for https",
       {{"HTTP_PROXY", proxy_url}},
       "https://tolvanic-proxy-test.invalid/",
       ""},
      {"NO_PROXY host",
       {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "tolvanic-proxy-test.invalid"}},
       far,
       ""},
      {"no_proxy domain",
       {{"http_proxy", proxy_url}, {"no_proxy", "example.com,invalid"}},
       far,
       ""},
      {"NO_PROXY other host",
       {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "example.com"}},
       far,
       "GET " + far + " HTTP/1.1"},
      {"no_proxy star", {{"HTTP_PROXY", proxy_url}, {"no_proxy", "*"}}, far, ""},
      {"loopback address", {{"HTTP_PROXY", proxy_url}}, direct.Url("/"), ""},
      {"localhost",
       {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "example.com"}},
       "http://localhost:" + std::to_string(direct.port()) + "/",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    size_t seen = proxy.RequestLines().size();
    auto r = get(c.url, 10s);
    auto lines = proxy.RequestLines();
    if (c.expect_line.empty()) {
      EXPECT_EQ(lines.size(), seen);
    } else {
      ASSERT_EQ(lines.size(), seen + 1);
      EXPECT_EQ(lines.back(), c.expect_line);
    }
  }
}

TEST_F(HttpTest, ManyThreadsAtOnce) {
  TempDir dir;
  auto cert = testing::MakeSelfSignedCert(dir);
  ScopedEnv trust("SSL_CERT_FILE", cert.cert);
  LoopbackServer plain;
  LoopbackServer tls(cert.cert, cert.key);
  for (LoopbackServer* s : {&plain, &tls}) {
    s->server().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.matches[1], "text/plain");
    });
    s->Start(/*keep_alive=*/true);
  }
  constexpr int kThreads = 8;
  constexpr int kRequests = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LoopbackServer& s = t % 2 == 0 ? plain : tls;
      for (int i = 0; i < kRequests; ++i) {
        std::string n = std::to_string(t * 1000 + i);
        auto r = Client(30s).Do(HttpRequest{.url = s.Url("/n/" + n)});
        if (r && r->status == 200 && r->body == n) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, kThreads * kRequests);
}

// Returns a listening socket on a free port of 127.0.0.1, its port in *port.
base::UniqueFd listenOnLoopback(int* port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd.get(), 4) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A loopback server that answers each request with `head` at once and then one byte of `drip`
// every 10 ms, for at most 20 s: long past any limit the tests set.
class DripServer {
 public:
  explicit DripServer(std::string head) : head_(std::move(head)) {
    listener_ = listenOnLoopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~DripServer() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) return;
    char buf[4096];
    // The request is read only to be out of the way; what it says does not matter.
    if (::read(conn.get(), buf, sizeof buf) < 0) return;
    (void)::send(conn.get(), head_.data(), head_.size(), MSG_NOSIGNAL);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!stop_ && std::chrono::steady_clock::now() < until &&
           ::send(conn.get(), "a", 1, MSG_NOSIGNAL) == 1) {
      std::this_thread::sleep_for(10ms);
    }
  }

  std::string head_;
  base::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An https proxy on loopback: it answers each CONNECT with 200 and relays the bytes both ways to
// the port asked for on 127.0.0.1, whatever host was named, one connection at a time.
class TunnelProxy {
 public:
  TunnelProxy() : listener_(listenOnLoopback(&port_)), thread_([this] { serve(); }) {}
  ~TunnelProxy() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> RequestLines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void serve() {
    while (!stop_) {
      base::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) return;
      std::string head;
      char buf[16384];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client.get(), buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
      size_t colon = line.rfind(':');
      if (!line.starts_with("CONNECT ") || colon == std::string::npos) continue;
      base::UniqueFd target(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1)));
      if (::connect(target.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
      std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)::send(client.get(), ok.data(), ok.size(), MSG_NOSIGNAL);
      relay(client.get(), target.get(), buf, sizeof buf);
    }
  }

  void relay(int a, int b, char* buf, size_t size) {
    while (!stop_) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, size);
        if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          return;
        }
      }
    }
  }

  int port_ = 0;
  base::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// https through a proxy: one CONNECT, then TLS end to end, verified against the origin's name
// (the proxy sees neither the request nor the token), and the tunnel kept for the next exchange.
TEST_F(HttpTest, HttpsGoesThroughAProxyTunnel) {
  TempDir dir;
  const std::string name = "platform.tolvanic-tunnel.test";
  auto cert = testing::MakeSelfSignedCert(dir, name);
  ScopedEnv trust("SSL_CERT_FILE", cert.cert);
  LoopbackServer origin(cert.cert, cert.key);
  origin.server().Post("/daemon/v1/heartbeat", [](const httplib::Request& req, auto& res) {
    res.set_content("got " + req.body, "text/plain");
  });
  origin.Start(/*keep_alive=*/true);
  TunnelProxy proxy;
  ScopedEnv via("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));

  std::string url = "https://" + name + ":" + std::to_string(origin.port()) + "/daemon/v1/heartbeat";
  for (int i = 0; i < 2; ++i) {
    auto r = Client(30s).Do(HttpRequest{.method = "POST", .url = url, .body = "token"});
    ASSERT_OK(r);
    EXPECT_EQ(r->body, "got token");
  }
  EXPECT_EQ(proxy.RequestLines(), std::vector<std::string>{"CONNECT " + name + ":" +
                                                           std::to_string(origin.port()) +
                                                           " HTTP/1.1"});
}

// The limit is the whole exchange's: a server that keeps every single read short but never
// finishes is still cut off at it, in its headers or in its body.
TEST_F(HttpTest, TimeLimitHoldsAgainstAServerThatDrips) {
  struct Case {
    std::string_view name;
    std::string head;
    std::string_view phase;
  };
  const Case cases[] = {
      {"in the headers", "HTTP/1.1 200 OK\r\nX-Slow: ", "awaiting headers"},
      {"in the body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "reading body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DripServer srv(c.head);
    auto start = std::chrono::steady_clock::now();
    auto r = get(srv.Url("/drip"), 300ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Get \"" + srv.Url("/drip") + "\": timeout after 300 ms " + std::string(c.phase));
    // The server would go on for 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

// One fixed reply from a raw listener, and the error it must give.
struct RawCase {
  std::string_view name;
  std::string reply;
  std::string reason;  // empty: the answer is taken
};

// Gets each case's reply; expects the body `body`, or the error naming the case's reason.
template <size_t N>
void expectReplies(const RawCase (&cases)[N], std::string_view body) {
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener srv(c.reply);
    std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/";
    auto r = get(url, 10s);
    if (c.reason.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(r->body, body);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "Get \"" + url + "\": " + c.reason);
    }
  }
}

// Lines the client will not hold are reported as what they are, the connection dropped.
TEST_F(HttpTest, RefusesOverlongResponseLines) {
  const std::string ok_end = "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  const RawCase cases[] = {
      {"a header line at the bound", "HTTP/1.1 200 OK\r\nX: " + std::string(8187, 'a') + ok_end,
       ""},
      {"a header line past it", "HTTP/1.1 200 OK\r\nX: " + std::string(8188, 'a') + ok_end,
       "header line longer than 8192 bytes"},
      {"a header line of 200 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(200 << 10, 'a') + ok_end,
       "header line longer than 8192 bytes"},
      {"a header that never ends", "HTTP/1.1 200 OK\r\nX: " + std::string(4 << 20, 'a'),
       "header line longer than 8192 bytes"},
      {"a status line of 100 KiB", "HTTP/1.1 200 " + std::string(100 << 10, 'a') + ok_end,
       "status line longer than 1024 bytes"},
      {"a chunk size line of 100 KiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
           std::string(100 << 10, '0') + "2\r\nok\r\n0\r\n\r\n",
       "chunk framing line longer than 8192 bytes"},
  };
  expectReplies(cases, "ok");
}

// A 200 or 201 named as settling is complete at its headers: an endless body neither holds the
// exchange to its limit nor fails it, and a short body is read so the connection is kept.
TEST_F(HttpTest, SettledAnswersNeedNoBody) {
  LoopbackServer srv;
  std::atomic<bool> done{false};
  srv.server().Post("/endless", [&](const auto&, auto& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      std::string chunk(1024, 'e');
      auto until = std::chrono::steady_clock::now() + 20s;
      while (!done && std::chrono::steady_clock::now() < until && sink.write(chunk.data(), 1024)) {
        std::this_thread::sleep_for(1ms);
      }
      return false;
    });
  });
  std::vector<int> ports;
  std::mutex mu;
  srv.server().Post("/short", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.push_back(req.remote_port);
    res.status = 201;
    res.set_content("accepted", "text/plain");
  });
  srv.Start(/*keep_alive=*/true);

  auto start = std::chrono::steady_clock::now();
  auto endless = Client(30s).Do(
      HttpRequest{.method = "POST", .url = srv.Url("/endless"), .settled_by_headers = {200, 201}});
  done = true;
  ASSERT_OK(endless);
  EXPECT_EQ(endless->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  for (int i = 0; i < 2; ++i) {
    auto r = Client(30s).Do(
        HttpRequest{.method = "POST", .url = srv.Url("/short"), .settled_by_headers = {201}});
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 201);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]) << "the drained connection was not kept";
}

// A kept-alive connection the server closed while it sat idle is replaced, not failed on.
TEST_F(HttpTest, ReplacesAConnectionTheServerClosed) {
  // No "Connection: close": the client keeps the connection, which the listener then closes.
  RawListener srv("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto r = get(url);
    ASSERT_OK(r);
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(srv.RequestLines().size(), 3u);
}

// Commands the agent starts must not inherit its platform connections.
TEST_F(HttpTest, KeptConnectionsAreCloseOnExec) {
  LoopbackServer srv;
  srv.server().Get("/", [](const auto&, auto& res) { res.set_content("ok", "text/plain"); });
  srv.Start(/*keep_alive=*/true);
  ASSERT_OK(get(srv.Url("/")));
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != srv.port()) {
      continue;
    }
    ++kept;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(kept, 1) << "no kept-alive connection to look at";
}

// The trust store is read once for the process's settings: a new connection does not read the
// bundle again (here it is gone by then, and the peer is still trusted).
TEST_F(TlsTest, ReadsTheTrustStoreOnce) {
  std::string bundle = dir_.Path("bundle.pem");
  std::filesystem::copy_file(cert_.cert, bundle);
  ScopedEnv file("SSL_CERT_FILE", bundle);
  ASSERT_OK(get(srv_.Url("/")));
  std::filesystem::remove(bundle);
  LoopbackServer other(cert_.cert, cert_.key);
  other.server().Get("/", [](const auto&, auto& res) { res.set_content("other", "text/plain"); });
  other.Start();
  auto r = get(other.Url("/"));
  ASSERT_OK(r);
  EXPECT_EQ(r->body, "other");
}


// Platform requests carry credentials: with same_origin_redirects_only a redirect is followed
// only to the URL's own scheme, host and port, on the connection already open; anywhere else
// it fails, naming the place without its query. Other requests (URL monitors) follow as ever.
TEST_F(HttpTest, RedirectsStayWithinTheOriginWhenAsked) {
  LoopbackServer other;
  std::atomic<int> caught{0};
  other.server().Get(".*", [&](const auto&, auto& res) {
    ++caught;
    res.set_content("caught", "text/plain");
  });
  other.Start();
  LoopbackServer srv;
  std::mutex mu;
  std::vector<int> ports;
  auto record = [&](const httplib::Request& req) {
    std::lock_guard lock(mu);
    ports.push_back(req.remote_port);
  };
  srv.server().Get("/hop", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_redirect("/land", 302);
    res.set_content("moved", "text/plain");
  });
  srv.server().Get("/land", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("landed", "text/plain");
  });
  srv.server().Get("/away", [&](const auto&, auto& res) {
    res.set_redirect(other.Url("/catch?token=secret#part"), 302);
  });
  srv.Start(/*keep_alive=*/true);

  auto within = Client(30s).Do(HttpRequest{.url = srv.Url("/hop"), .same_origin_redirects_only = true});
  ASSERT_OK(within);
  EXPECT_EQ(within->body, "landed");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[1], ports[0]) << "the redirect opened a new connection";
  }

  auto away = Client(30s).Do(HttpRequest{.url = srv.Url("/away"), .same_origin_redirects_only = true});
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(away.error().message(), "Get \"" + srv.Url("/away") +
                                        "\": refused to follow a redirect to another origin: \"" +
                                        other.Url("/catch") + "?***\"");
  EXPECT_EQ(caught, 0);

  auto monitor = get(srv.Url("/away"));
  ASSERT_OK(monitor);
  EXPECT_EQ(monitor->body, "caught");
}

TEST_F(HttpTest, PassesRetryAfterOnAsSent) {
  LoopbackServer srv;
  srv.server().Get("/busy", [](const auto&, auto& res) {
    res.status = 503;
    res.set_header("Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT");
  });
  srv.server().Get("/fine", [](const auto&, auto& res) { res.set_content("ok", "text/plain"); });
  srv.Start();
  auto busy = get(srv.Url("/busy"));
  ASSERT_OK(busy);
  EXPECT_EQ(busy->retry_after, "Wed, 21 Oct 2026 07:28:00 GMT");
  auto fine = get(srv.Url("/fine"));
  ASSERT_OK(fine);
  EXPECT_EQ(fine->retry_after, "");
}

// An answer is taken only whole: a body cut short of what its framing announced, or gzip data
// that does not decode to its end, fails the exchange; a body that runs to the close is whole.
TEST_F(HttpTest, RefusesAnswersCutShortOrUndecodable) {
  const std::string packed = gzipped(std::string(5000, 'z'));
  auto gzipReply = [](std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  const RawCase cases[] = {
      {"a length not met", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "connection closed before the answer was complete"},
      {"chunks not ended", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nwhole\r\n",
       "connection closed before the answer was complete"},
      {"a body to the close", "HTTP/1.1 200 OK\r\n\r\nwhole", ""},
      {"not gzip", gzipReply("whole"), "invalid gzip data in the answer"},
      {"gzip cut short", gzipReply(std::string_view(packed).substr(0, packed.size() / 2)),
       "invalid gzip data in the answer"},
      {"an encoding not asked for",
       "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 5\r\n\r\nwhole",
       "unsupported Content-Encoding \"br\""},
      {"nothing at all", "", "empty reply from server"},
  };
  expectReplies(cases, "whole");
}

// The cap holds for the decoded body: 16 MiB of zeros sent as 16 KiB of gzip unpack no further.
TEST_F(HttpTest, CapsTheDecodedBody) {
  const std::string packed = gzipped(std::string(16 << 20, '\0'));
  ASSERT_LT(packed.size(), 64u << 10);
  LoopbackServer srv;
  srv.server().Get("/bomb", [&](const auto&, auto& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(packed, "application/octet-stream");
  });
  srv.Start();
  auto r = Client(30s).Do(HttpRequest{.url = srv.Url("/bomb"), .body_cap = 1000});
  ASSERT_OK(r);
  EXPECT_EQ(r->body, std::string(1000, '\0'));
  EXPECT_TRUE(r->truncated);
}

// A proxy's user and password (percent-encoded in its URL) go to the proxy as Basic
// credentials, decoded.
TEST_F(HttpTest, SendsTheProxyItsCredentials) {
  LoopbackServer proxy;
  std::mutex mu;
  std::vector<std::string> seen;
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.get_header_value("Proxy-Authorization"));
    res.set_content("proxied", "text/plain");
  });
  proxy.Start();
  ScopedEnv via("HTTP_PROXY", "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(proxy.port()));
  auto r = get("http://tolvanic-proxy-test.invalid/x", 10s);
  ASSERT_OK(r);
  EXPECT_EQ(r->body, "proxied");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"Basic dXNAZXI6cDpzcw=="});  // "us@er:p:ss"
}

}  // namespace
}  // namespace tolvanic::sys
