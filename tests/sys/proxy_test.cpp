/*
 * Checks the two steps that decide whether a request goes through a proxy: matching a host against
 * a no-proxy list, and picking a proxy for a parsed URL from the environment. The second test
 * first unsets the proxy variables, then sets those of one case at a time, so the result depends
 * on that case alone.
 */
#include "sys/proxy.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/status.h"

namespace tolvanic::sys {
namespace {

using testing::ScopedEnv;

TEST(NoProxyMatches, NamesHostsDomainsAndBlocks) {
  struct Case {
    std::string_view no_proxy;
    std::string_view host;
    bool bypass;
  };
  const Case cases[] = {
      {"", "platform.example.com", false},
      {"*", "platform.example.com", true},
      {" * ", "platform.example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "platform.example.com", true},
      {"example.com", "badexample.com", false},
      {".example.com", "platform.example.com", true},
      {"*.example.com", "platform.example.com", true},
      {"EXAMPLE.com", "platform.example.com", true},
      {"other.org, example.com:8443", "platform.example.com", true},
      {"example.com.evil", "example.com", false},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"10.0.0.0/8", "ten.example", false},
      {"192.168.1.5", "192.168.1.5", true},
      {"[fd00::1]", "fd00::1", true},
      // Loopback is never proxied, whatever the list says.
      {"", "localhost", true},
      {"example.com", "127.0.0.53", true},
      {"", "::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " / " + std::string(c.host));
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host), c.bypass);
  }
}

TEST(ProxyFor, ReadsTheVariablesOfTheScheme) {
  // Held until the test ends, so that a proxy set on the machine running the test can't leak into
  // a case.
  std::vector<std::unique_ptr<ScopedEnv>> clean;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy"}) {
    clean.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string target;
    std::string want;  // "host:port" of the proxy, "" for none, or the error
  };
  const Case cases[] = {
      {"upper case first", {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:2"}},
       "http://far/", "up:1"},
      {"lower case", {{"http_proxy", "http://low:2"}}, "http://far/", "low:2"},
      {"no scheme, default port", {{"HTTPS_PROXY", "prox"}}, "https://far/", "prox:80"},
      {"https ignores HTTP_PROXY", {{"HTTP_PROXY", "http://up:1"}}, "https://far/", ""},
      {"named in NO_PROXY", {{"HTTP_PROXY", "up:1"}, {"no_proxy", "far"}}, "http://far/", ""},
      {"a socks proxy is refused", {{"HTTP_PROXY", "socks5://s:1"}}, "http://far/",
       "unsupported proxy scheme \"socks5\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round of the loop. If HTTP_PROXY from the first case stayed set, the "lower
    // case" case would get "up:1" instead of "low:2".
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    auto target = ParseUrl(c.target);
    ASSERT_OK(target);
    auto proxy = ProxyFor(*target);
    // ProxyFor has three outcomes: an error, success with no proxy, and a proxy. The first is
    // compared by its message and the second as "", so an unexpected error fails the case and
    // shows its text.
    if (!proxy) {
      EXPECT_EQ(proxy.error().message(), c.want);
    } else {
      EXPECT_EQ(*proxy ? (*proxy)->HostPort() : "", c.want);
    }
  }
}

}  // namespace
}  // namespace tolvanic::sys
