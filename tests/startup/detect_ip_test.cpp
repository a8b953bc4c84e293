/*
 * Checks which IPv4 address is picked from a list of interface addresses. The table test builds
 * such lists in memory, so its results do not depend on the machine; the last test asks the real
 * system and checks just the form of the answer.
 */
#include "agent/detect_ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <deque>

namespace tolvanic::agent {
namespace {

// Builds a getifaddrs-style list of addresses ("" stands for an entry without an address).
class AddrList {
 public:
  explicit AddrList(const std::vector<std::string>& addrs) {
    for (const auto& a : addrs) {
      // The nodes point into the address deques, and appending to a deque does not move its
      // elements; a vector could reallocate and leave the pointers dangling. Text that parses as
      // neither family leaves ifa_addr null.
      ifaddrs& node = nodes_.emplace_back();
      if (inet_pton(AF_INET, a.c_str(), &v4_.emplace_back().sin_addr) == 1) {
        v4_.back().sin_family = AF_INET;
        node.ifa_addr = reinterpret_cast<sockaddr*>(&v4_.back());
      } else if (inet_pton(AF_INET6, a.c_str(), &v6_.emplace_back().sin6_addr) == 1) {
        v6_.back().sin6_family = AF_INET6;
        node.ifa_addr = reinterpret_cast<sockaddr*>(&v6_.back());
      }
    }
    for (size_t i = 0; i + 1 < nodes_.size(); ++i) nodes_[i].ifa_next = &nodes_[i + 1];
  }
  const ifaddrs* head() const { return nodes_.empty() ? nullptr : &nodes_.front(); }

 private:
  std::deque<ifaddrs> nodes_;
  std::deque<sockaddr_in> v4_;
  std::deque<sockaddr_in6> v6_;
};

TEST(PickIPv4, FirstNonLoopbackAddressWithAnIPv4Form) {
  struct Case {
    std::vector<std::string> addrs;
    const char* want;
  };
  const Case cases[] = {
      {{}, "127.0.0.1"},
      {{"127.0.0.1"}, "127.0.0.1"},
      {{"127.0.0.1", "::1", "fe80::1", "2001:db8::5"}, "127.0.0.1"},
      {{"127.0.0.1", "", "10.0.0.5", "192.168.1.9"}, "10.0.0.5"},
      {{"::1", "169.254.3.4"}, "169.254.3.4"},  // link-local counts
      {{"127.8.8.8", "::ffff:127.0.0.1", "::ffff:10.1.2.3"}, "10.1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.addrs));
    AddrList list(c.addrs);
    EXPECT_EQ(pickIPv4(list.head()), c.want);
  }
}

TEST(DetectIP, GivesADottedAddress) {
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, detectIP().c_str(), &parsed), 1);
}

}  // namespace
}  // namespace tolvanic::agent
