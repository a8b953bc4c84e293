/*
 * Tests connecting to the first address that answers, resolving names under a deadline, and the
 * HTTP client on top, with loopback ports in place of real hosts. Listening supplies ports that
 * accept, refusingPort ports that refuse, and BlackHole ports expected to stay silent. The connect
 * tests tell the winner by its peer port and compare descriptor counts around each call to show
 * that no socket is left behind. The resolve tests pass in their own lookup functions, so no name
 * server is involved there.
 */
#include "sys/dial.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>

#include "support/black_hole.h"
#include "support/servers.h"
#include "support/status.h"
#include "sys/dial_internal.h"
#include "sys/http.h"

namespace tolvanic::sys {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::BlackHole;

// A listener on a free port of 127.0.0.1 that completes connections (the kernel accepts them
// into its queue; nobody needs to call accept).
class Listening {
 public:
  Listening() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Port 0 lets the kernel pick a free port; getsockname below overwrites addr with the one it
    // chose.
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof(addr);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_.get(), 16) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // A fatal gtest assertion cannot be used in a constructor, so this records the failure and
      // construction goes on.
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }

  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
};

// Returns a port of 127.0.0.1 nothing listens on (it was free a moment ago).
int refusingPort() { return Listening().port(); }

Address at(int port) {
  Address address;
  sockaddr_in addr = Listening::loopback(port);
  // The storage can hold other address families too, so size tells how many of its bytes count.
  std::memcpy(&address.storage, &addr, sizeof(addr));
  address.size = sizeof(addr);
  return address;
}

int peerPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

// The count includes ".", ".." and the descriptor opendir itself holds. These are the same in each
// call, so only the difference between two counts means anything.
int descriptorCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

std::string where(int port) { return "127.0.0.1:" + std::to_string(port); }

TEST(ConnectFirst, TakesTheFirstAddressThatAnswers) {
  Listening first, second;
  BlackHole hole;
  // Picked while first and second are bound, so it cannot be either of their ports.
  int refused = refusingPort();
  // Ports are listed in the order they are offered. at_least shows that a head start was waited
  // out, and below that one was not.
  struct Case {
    const char* name;
    std::vector<int> ports;
    std::chrono::milliseconds head_start;
    int winner;
    std::chrono::milliseconds at_least, below;
  };
  const Case cases[] = {
      // A head start of a minute that was waited out would leave no time for the second.
      {"a refused address hands over at once",
       {refused, first.port()},
       60s,
       first.port(),
       0ms,
       30s},
      {"a silent address is joined after its head start",
       {hole.port(), first.port()},
       200ms,
       first.port(),
       200ms,
       30s},
      {"in order: the first that answers wins",
       {first.port(), second.port()},
       60s,
       first.port(),
       0ms,
       30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Address> addresses;
    for (int port : c.ports) addresses.push_back(at(port));
    int fds_before = descriptorCount();
    auto start = Clock::now();
    auto fd = connectFirst(addresses, Clock::now() + 60s, c.head_start);
    auto took = Clock::now() - start;
    ASSERT_TRUE(fd.has_value()) << fd.error().reason;
    EXPECT_EQ(peerPort(fd->get()), c.winner);
    // In the silent row the head start and this bound are both 200 ms: the second address must not
    // win any sooner.
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    // The one extra descriptor is the winner, still held by fd. The count is taken right after the
    // return, so losing sockets must be closed by then; fd closes at the end of each pass, which
    // resets the baseline.
    EXPECT_EQ(descriptorCount(), fds_before + 1) << "the attempts that lost are closed";
  }
}

TEST(ConnectFirst, FailuresNameEveryAddressTried) {
  BlackHole hole, other_hole;
  int refused = refusingPort();
  int also_refused = refusingPort();
  struct Case {
    const char* name;
    std::vector<int> ports;
    bool timeout;
    std::string reason;
  };
  const Case cases[] = {
      {"all refused",
       {refused, also_refused},
       false,
       "connect to " + where(refused) + ": connection refused; connect to " + where(also_refused) +
           ": connection refused"},
      {"refused, then silent to the deadline",
       {refused, hole.port()},
       true,
       "connect to " + where(refused) + ": connection refused; connect to " + where(hole.port()) +
           ": timed out"},
      {"both silent",
       {hole.port(), other_hole.port()},
       true,
       "connect to " + where(hole.port()) + ": timed out; connect to " + where(other_hole.port()) +
           ": timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Address> addresses;
    for (int port : c.ports) addresses.push_back(at(port));
    int fds_before = descriptorCount();
    // The 100 ms head start fits well inside the 400 ms deadline, so with two silent ports the
    // second attempt starts about 100 ms in and has some 300 ms left to time out. Both addresses
    // then appear in the reason.
    auto fd = connectFirst(addresses, Clock::now() + 400ms, 100ms);
    ASSERT_FALSE(fd.has_value());
    // The rows expect the timeout flag as soon as one address was still silent at the deadline,
    // even if another was refused.
    EXPECT_EQ(fd.error().timeout, c.timeout);
    EXPECT_EQ(fd.error().reason, c.reason);
    EXPECT_EQ(descriptorCount(), fds_before);
  }
}

TEST(ResolveWithin, LiteralsNeedNoLookupAndLookupFailuresNameTheHost) {
  // Fails the test if it is called at all; ADD_FAILURE does not return, so an error value is still
  // needed.
  auto never = [](const std::string&, int) -> std::expected<std::vector<Address>, std::string> {
    ADD_FAILURE() << "an IP literal was looked up";
    return std::unexpected("looked up");
  };
  struct Case {
    const char* host;
    std::string text;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1:443"}, Case{"::1", "[::1]:443"}}) {
    SCOPED_TRACE(c.host);
    auto found = resolveWithin(c.host, 443, Clock::now() + 10s, never);
    ASSERT_TRUE(found.has_value()) << found.error().reason;
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(addressText(found->front()), c.text);
  }

  auto unknown = [](const std::string&, int) -> std::expected<std::vector<Address>, std::string> {
    return std::unexpected("name or service not known");
  };
  // The lookup fails at once, well inside the 10 s, so the error must carry the lookup's own text
  // and not count as a timeout.
  auto failed = resolveWithin("platform.example.com", 443, Clock::now() + 10s, unknown);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().timeout);
  EXPECT_EQ(failed.error().reason, "resolve platform.example.com: name or service not known");
}

// A lookup that hangs until the test releases it, counting its calls.
struct HungLookup {
  // Guards released; calls is atomic because the test reads it without this lock.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> calls{0};

  // The closure shares ownership of the object it runs on. A lookup thread may still be blocked in
  // wait after resolveWithin has given up, or after a failed assertion has ended the test, and the
  // mutex and condition variable must outlive it.
  Lookup lookup(std::shared_ptr<HungLookup> self) {
    return
        [self](const std::string&, int port) -> std::expected<std::vector<Address>, std::string> {
          // Counted before blocking, so a call that hangs is seen too.
          ++self->calls;
          std::unique_lock lock(self->mu);
          // released is never reset, so calls made after release() return without waiting.
          self->cv.wait(lock, [&] { return self->released; });
          return std::vector<Address>{at(port)};
        };
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(ResolveWithin, AHungLookupEndsAtTheDeadlineAndHoldsNoLaterOne) {
  auto hung = std::make_shared<HungLookup>();
  Lookup lookup = hung->lookup(hung);
  auto start = Clock::now();
  auto first = resolveWithin("platform.example.com", 443, Clock::now() + 200ms, lookup);
  EXPECT_GE(Clock::now() - start, 200ms);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().timeout);
  EXPECT_EQ(first.error().reason, "resolve platform.example.com: timed out");

  // While it still hangs, the same name starts no second thread.
  auto second = resolveWithin("platform.example.com", 443, Clock::now() + 10s, lookup);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().reason, "resolve platform.example.com: timed out");
  // Still 1 after two calls for the same host and port: the second one did not run the lookup.
  EXPECT_EQ(hung->calls.load(), 1);

  // Once it ends, the name resolves again.
  hung->release();
  // release() only wakes the hung thread, which needs a moment to finish, so a try made too early
  // may still fail. Retrying every 10 ms for up to 10 s avoids depending on that timing.
  const auto until = Clock::now() + 10s;
  // Default-constructed, this counts as a success with an empty vector; the do-while assigns it
  // before the first test.
  std::expected<std::vector<Address>, StepFailure> again;
  do {
    std::this_thread::sleep_for(10ms);
    again = resolveWithin("platform.example.com", 443, Clock::now() + 10s, lookup);
  } while (!again && Clock::now() < until);
  ASSERT_TRUE(again.has_value()) << again.error().reason;
  // The address is the lookup's own answer, at(443); nothing is dialled.
  EXPECT_EQ(addressText(again->front()), "127.0.0.1:443");
}

TEST(DialTcp, ANameIsResolvedAndATimeoutNamesTheAddress) {
  testing::LoopbackServer server;
  server.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  server.Start();
  // localhost may resolve to ::1 first, where nothing listens: the next address answers.
  Client client(10s);
  auto got =
      client.Do(HttpRequest{.url = "http://localhost:" + std::to_string(server.port()) + "/x"});
  ASSERT_OK(got);
  EXPECT_EQ(got->status, 200);

  BlackHole hole;
  std::string url = "http://127.0.0.1:" + std::to_string(hole.port()) + "/x";
  auto silent = Client(300ms).Do(HttpRequest{.url = url});
  ASSERT_FALSE(silent.has_value());
  // The client wraps the connect step's reason, worded as in the ConnectFirst tests, in the
  // request's URL and its own 300 ms limit.
  EXPECT_EQ(silent.error().message(), "Get \"" + url + "\": timeout after 300 ms: connect to " +
                                          where(hole.port()) + ": timed out");
}

}  // namespace
}  // namespace tolvanic::sys
