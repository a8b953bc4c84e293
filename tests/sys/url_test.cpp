#include "sys/url.h"

#include <gtest/gtest.h>

#include "support/status.h"

namespace tolvanic::sys {
namespace {

TEST(ParseUrl, SplitsWhatAnExchangeNeeds) {
  struct Case {
    std::string_view text;
    std::string host;
    int port;
    std::string target;
    std::string authority;  // the Host header
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/daemon/v1/tasks?server_id=abc", "127.0.0.1", 8080,
       "/daemon/v1/tasks?server_id=abc", "127.0.0.1:8080"},
      {"HTTPS://Platform.Example.COM//x", "platform.example.com", 443, "//x",
       "platform.example.com"},
      {"http://h", "h", 80, "/", "h"},
      {"http://h?q=1#frag", "h", 80, "/?q=1", "h"},
      {"http://user:pw@h:81/p", "h", 81, "/p", "h:81"},
      {"https://[::1]:8443/", "::1", 8443, "/", "[::1]:8443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_OK(url);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->Authority(), c.authority);
  }
}

TEST(ParseUrl, RefusesWhatCannotGoOnTheWire) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  const Case cases[] = {
      {"::bad", "bad scheme"},
      {"example.com/x", "bad scheme"},
      {"http:/h/x", "bad scheme"},
      {"http:///x", "no host part in the url"},
      {"http://h:99999/", "bad port number"},
      {"http://h:8x/", "bad port number"},
      {"http://h:0/", "bad port number"},
      {"http://bad host/", "bad hostname"},
      {"http://[::1/", "bad hostname"},
      {"http://h/x\r\nX-Injected: 1", "bad path"},
      {"http://h/tasks?server_id=a b", "bad query"},
      {"http://h/x#a\tb", "bad fragment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message(), c.reason);
  }
}

// The client refuses a URL by its scheme before parsing it, and refuses a redirect by the
// scheme of its target: both must read the scheme as the parser does.
TEST(SchemeOf, ReadsTheSchemeAsTheParserDoes) {
  struct Case {
    std::string_view text;
    std::string_view scheme;
    bool parses;
  };
  const Case cases[] = {
      {"HTTPS://h/x", "https", true},
      {"HtTp://h", "http", true},
      {"a+b-c.d9://h", "a+b-c.d9", true},
      {"file:///etc/passwd", "file", false},
      {"localhost:8080/x", "localhost", false},
      {"example.com/x", "", false},
      {"127.0.0.1:80/x", "", false},
      {"1http://h", "", false},
      {"://h", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SchemeOf(c.text), c.scheme);
    auto url = ParseUrl(c.text);
    ASSERT_EQ(url.has_value(), c.parses);
    if (url) {
      EXPECT_EQ(url->scheme, c.scheme);
    }
  }
}

TEST(ResolveReference, FollowsLocationsAsBrowsersDo) {
  auto base = ParseUrl("https://h:8443/a/b/c?q=1");
  ASSERT_OK(base);
  struct Case {
    std::string_view reference;
    std::string_view want;
  };
  const Case cases[] = {
      {"http://other/x", "http://other/x"},
      {"//other:1/x", "https://other:1/x"},
      {"/root", "https://h:8443/root"},
      {"/a/./b/../d?z", "https://h:8443/a/d?z"},
      {"d", "https://h:8443/a/b/d"},
      {"../d", "https://h:8443/a/d"},
      {"../../../../d", "https://h:8443/d"},
      {"?r=2", "https://h:8443/a/b/c?r=2"},
      {"d#frag", "https://h:8443/a/b/d"},
      {"", "https://h:8443/a/b/c?q=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(ResolveReference(*base, c.reference), c.want);
  }
}

}  // namespace
}  // namespace tolvanic::sys
