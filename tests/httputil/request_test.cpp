/*
 * Checks how requests are built, how replies become bodies or error texts, and how a client is
 * used for one exchange. The first tests work on plain values and need no network.
 * ExchangeAndDecode is run with a client that counts its living instances, to prove that the
 * client is gone before decoding starts. The last test uses a loopback server whose bodies do not
 * end, to show that a success is judged without the whole body.
 */
#include "httputil/request.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/outcome.h"
#include "support/status.h"
#include "support/servers.h"

namespace tolvanic::httputil {
namespace {

TEST(NewRequest, RefusesMalformedUrlsBeforeSending) {
  struct Case {
    const char* url;
    const char* want_error;  // nullptr: accepted
  };
  // The error quotes the URL with its control characters escaped, so a line break in it cannot
  // split the message. An accepted URL is kept byte for byte, the doubled slash included.
  const Case cases[] = {
      {"http://127.0.0.1:8080/daemon/v1/tasks?server_id=abc", nullptr},
      {"https://platform.example.com//daemon/v1/heartbeat", nullptr},  // doubled slash kept
      {"http://h/x\r\nX-Injected: 1", R"(parse "http://h/x\r\nX-Injected: 1": bad path)"},
      {"http://h/tasks?server_id=a b", R"(parse "http://h/tasks?server_id=a b": bad query)"},
      {"::bad", R"(parse "::bad": bad scheme)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = NewRequest("GET", c.url);
    if (c.want_error == nullptr) {
      ASSERT_OK(request);
      EXPECT_EQ(request->url, c.url);
      EXPECT_TRUE(request->headers.empty());
    } else {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error().message(), c.want_error);
    }
  }
}

TEST(NewJsonPost, CarriesOnlyTheContentType) {
  auto request = NewJsonPost("http://h/daemon/v1/evidence", "{}");
  ASSERT_OK(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->body, "{}");
  ASSERT_EQ(request->headers.size(), 1u);
  EXPECT_EQ(request->headers[0].first, "Content-Type");
  EXPECT_EQ(request->headers[0].second, "application/json");
}

TEST(NewPlatformPost, PostsTheBodyToTheRouteOrPassesTheFirstErrorOn) {
  auto request = NewPlatformPost("http://h:1/base", "heartbeat", std::string(R"({"a":1})"));
  ASSERT_OK(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->url, "http://h:1/base/daemon/v1/heartbeat");
  EXPECT_EQ(request->body, R"({"a":1})");

  // The encoder's error comes first: with nothing to send the URL is not looked at.
  auto unencoded = NewPlatformPost("::bad", "register", base::Fail("json: unsupported value: NaN"));
  ASSERT_FALSE(unencoded.has_value());
  EXPECT_EQ(unencoded.error().message(), "json: unsupported value: NaN");

  // Once there is a body the URL is checked after the route was joined to it, so the error quotes
  // the whole joined text and not just the base.
  auto malformed = NewPlatformPost("::bad", "register", std::string("{}"));
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().message(), R"(parse "::bad/daemon/v1/register": bad scheme)");
}

TEST(ReplyBody, FailsOnATruncatedReply) {
  sys::HttpResponse whole{200, R"({"a":1})"};
  auto body = ReplyBody(whole);
  ASSERT_OK(body);
  EXPECT_EQ(*body, R"({"a":1})");

  // The third field marks the reply as cut off, which makes it fail despite its status 200. The
  // message names the read cap, 4194304 bytes (4 MiB), and not the 100 bytes at hand.
  sys::HttpResponse cut{200, std::string(100, 'x'), true};
  auto failed = ReplyBody(cut);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "reply too large: more than 4194304 bytes");
}

TEST(StatusError, KeepsBinaryBodies) {
  // The lengths are given because a plain C string would end at the zero byte. The message has 21
  // bytes up to the blank after 401 and 3 bytes of body, 24 in all.
  sys::HttpResponse r{401, std::string("a\0b", 3)};
  EXPECT_EQ(StatusError("register failed", r).message(),
            std::string("register failed: 401 a\0b", 24));
}

TEST(QuotedBody, CutsALongBodyToItsStartAndLength) {
  const std::string k(1024, 'k');
  struct Case {
    const char* name;
    std::string body;
    bool truncated;
    std::string want;
  };
  // Bodies of up to 1024 bytes are quoted whole, and longer ones get their length added. A
  // truncated body has an unknown length, so the bytes at hand become a lower bound: 1024 + 65536
  // = 66560. That mark is added even when the quote shows all that was read, as with "abc".
  const Case cases[] = {
      {"empty", "", false, ""},
      {"exactly the quote", k, false, k},
      {"one byte more", k + "!", false, k + "... (1025 bytes)"},
      {"cut by the read cap", k + std::string(64 << 10, 'z'), true,
       k + "... (more than 66560 bytes)"},
      {"short but cut", "abc", true, "abc... (more than 3 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys::HttpResponse r{500, c.body, c.truncated};
    EXPECT_EQ(QuotedBody(r), c.want);
  }
}

// Answers every Do with one reply and counts the clients alive.
class CountedClient : public sys::HttpClient {
 public:
  // The counter is held by reference and must outlive the client. It rises here and falls in the
  // destructor, so zero means that no client is left.
  CountedClient(base::Result<sys::HttpResponse> reply, int& alive)
      : reply_(std::move(reply)), alive_(alive) {
    ++alive_;
  }
  ~CountedClient() override { --alive_; }
  base::Result<sys::HttpResponse> Do(const sys::HttpRequest&) override { return reply_; }

 private:
  base::Result<sys::HttpResponse> reply_;
  int& alive_;
};

TEST(ExchangeAndDecode, DecodesOnceTheClientIsGoneAndPassesErrorsOn) {
  struct Case {
    std::string_view name;
    base::Result<sys::HttpResponse> reply;
    std::string want;  // the decoded text or the error's message
    int decodes;
  };
  const Case cases[] = {
      {"a reply is decoded", sys::HttpResponse{200, "body"}, "200 body", 1},
      {"a refusal goes to the decoder too", sys::HttpResponse{401, "no"}, "decode: 401 no", 1},
      {"no reply", base::Fail(R"(Get "http://127.0.0.1:1/": connection refused)"),
       R"(Get "http://127.0.0.1:1/": connection refused)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int alive = 0;
    int clients = 0;
    int decodes = 0;
    int alive_at_decode = 0;
    Transport transport{[&] {
                          ++clients;
                          return std::make_unique<CountedClient>(c.reply, alive);
                        },
                        nullptr};
    // The first callback gets the living client and the second only the reply, so the decoder can
    // take its time without holding a connection. An error from the first callback skips the
    // decoder and comes out unchanged.
    auto got = ExchangeAndDecode(
        transport, [](sys::HttpClient& client) { return client.Do({}); },
        [&](sys::HttpResponse response) -> base::Result<std::string> {
          ++decodes;
          // Copied at this moment because the count is zero after the call in any case and could
          // not show the order.
          alive_at_decode = alive;
          std::string text = std::to_string(response.status) + " " + response.body;
          if (response.status != 200) return base::Fail("decode: " + text);
          return text;
        });
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
    EXPECT_EQ(clients, 1);
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(decodes, c.decodes);
    EXPECT_EQ(alive_at_decode, 0) << "decoded while the client was alive";
  }
}

// A 200 is a success once its status line and headers are in: a body that never ends, fast or
// stalled, neither fails the post nor makes it send again.
TEST(PostWithRetry, AcceptsASuccessWhoseBodyNeverEnds) {
  testing::Gate release;
  std::atomic<int> requests{0};
  testing::LoopbackServer srv;
  srv.server().Post("/fast", [&](const auto&, auto& res) {
    ++requests;
    // Writes until the sink refuses, which happens once the client has closed its end. Without
    // that the handler would go on for good.
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      const std::string chunk(16 << 10, 'f');
      while (sink.write(chunk.data(), chunk.size())) {
      }
      return false;
    });
  });
  srv.server().Post("/stalled", [&](const auto&, auto& res) {
    ++requests;
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("o", 1);
      release.Wait();  // holds the body open until the test ends
      return false;
    });
  });
  std::vector<int> ok_ports;
  srv.server().Post("/ok", [&](const httplib::Request& req, auto& res) {
    // The client's port identifies its connection: two posts from the same port shared one.
    ok_ports.push_back(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  srv.Start(/*keep_alive=*/true);
  // A short body that comes with the headers is still read: the connection is kept.
  for (int i = 0; i < 2; ++i)
    ASSERT_OK(PostWithRetry(srv.Url("/ok"), "{}", "x", testing::NoWaits()));
  ASSERT_EQ(ok_ports.size(), 2u);
  EXPECT_EQ(ok_ports[1], ok_ports[0]);
  for (const char* path : {"/fast", "/stalled"}) {
    SCOPED_TRACE(path);
    requests = 0;
    PostEnd end;
    ASSERT_OK(PostWithRetry(srv.Url(path), "{}", "heartbeat failed", testing::NoWaits(), &end));
    EXPECT_EQ(end.outcome, PostOutcome::kAccepted);
    EXPECT_EQ(requests, 1);
  }
  // The stalled handler must be let go before the server is destroyed at the end of this scope.
  release.Open();
}

}  // namespace
}  // namespace tolvanic::httputil
