// The broken replies of the fault kinds, as a plain client reading the raw socket sees them;
// it says it accepts gzip, as the agent does, so no reply may be compressed on the way.
#include "devplatform/chaos.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/file.h"
#include "devplatform/server.h"
#include "support/status.h"

namespace tolvanic::devplatform {
namespace {

using base::Json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kChaosServerToken = "server-token";
// Long enough for any reply that ends by itself.
constexpr milliseconds kLong{20000};

// How a raw read of one exchange ended: the server closed, reset, sent `cap` bytes, or kept
// the connection open past the time limit.
enum class End { kEof, kReset, kCap, kOpen };

// Result of one raw read. `end` starts as kOpen, so a failed connect or send and an expired limit
// all report kOpen, with whatever bytes had arrived.
struct Exchange {
  std::string bytes;
  End end = End::kOpen;

  // The status line and header lines, each with its line end.
  std::string head() const {
    // Adding 2 keeps the last header's line end and drops the blank line, so a header can be
    // matched together with its "\r\n". For "A: b\r\n\r\nxy" the match is at 4: the head is the
    // first 6 bytes and the body starts at 8. Without a blank line everything counts as head.
    const size_t at = bytes.find("\r\n\r\n");
    return bytes.substr(0, at == std::string::npos ? at : at + 2);
  }
  // The body stays as sent: chunk framing and gzip are not undone.
  std::string body() const {
    const size_t at = bytes.find("\r\n\r\n");
    return at == std::string::npos ? "" : bytes.substr(at + 4);
  }
};

// Sends `request` to the port and reads until the end of the stream, a reset, `cap` bytes or
// the time limit.
Exchange exchange(int port, const std::string& request, size_t cap, milliseconds limit) {
  // One deadline serves all reads. A limit per read would start again with each dripped byte and
  // might never expire.
  const auto deadline = Clock::now() + limit;
  Exchange out;
  base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return out;
  // MSG_NOSIGNAL makes a send on a closed connection return an error; SIGPIPE would end the whole
  // test program.
  if (::send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return out;
  }
  char buffer[1 << 16];
  // The cap is checked between reads, so the result can exceed it by up to 65535 bytes, one full
  // buffer less one.
  while (out.bytes.size() < cap) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    pollfd ready{sock.get(), POLLIN, 0};
    // The time left is worked out anew each round. A poll error ends the read as kOpen too, just
    // like a timeout.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return out;
    const ssize_t n = ::recv(sock.get(), buffer, sizeof(buffer), 0);
    if (n == 0) {
      out.end = End::kEof;
      return out;
    }
    if (n < 0) {
      // Only ECONNRESET counts as a reset, which the two reset kinds must produce; other read
      // errors are reported as kEof.
      out.end = errno == ECONNRESET ? End::kReset : End::kEof;
      return out;
    }
    out.bytes.append(buffer, static_cast<size_t>(n));
  }
  out.end = End::kCap;
  return out;
}

// "Connection: close" asks the server to end the stream after its reply, so exchange sees kEof at
// once and need not sit out its limit.
std::string post(const std::string& path, const std::string& body, bool gzip = true) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
         (gzip ? "Accept-Encoding: gzip\r\n" : "") +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Answers that cpp-httplib writes come compressed to a client that accepts gzip; the JSON ones
// are read plain here.
const std::string kRegister =
    post("/daemon/v1/register", Json{{"token", kChaosServerToken}}.dump(), false);
const std::string kHeartbeat = post("/daemon/v1/heartbeat", "{}");
// It carries no session token, so with no fault set the answer is 401, which the table test uses
// at its end as the sign of normal service.
const std::string kTasks =
    "GET /daemon/v1/tasks?server_id=s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    "Accept-Encoding: gzip\r\n\r\n";

class ChaosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    // Must equal the token inside kRegister, or the many_monitors row would get no real
    // registration.
    options.Token = kChaosServerToken;
    platform_ = std::make_unique<Platform>(options);
    ASSERT_OK(platform_->Start());
  }

  // Sets a fault with neither count nor seconds, so it covers one request: each table row uses up
  // its own fault and leaves none for the next row.
  void setFault(const std::string& endpoint, const std::string& kind) {
    httplib::Client client(platform_->url());
    auto res = client.Post("/admin/faults", Json{{"endpoint", endpoint}, {"kind", kind}}.dump(),
                           "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }

  std::unique_ptr<Platform> platform_;
};

// Each row sets one fault, sends one raw request, and checks first how the stream ended and then
// what came.
TEST_F(ChaosTest, EachKindReachesAPlainClientAsItsBrokenReply) {
  struct Case {
    std::string_view kind, endpoint;
    // A reference to one of the request strings above, which outlive the table.
    const std::string& request;
    size_t cap;
    milliseconds limit;
    End end;
    std::function<void(const Exchange&)> check;
  } cases[] = {
      {"hang", "heartbeat", kHeartbeat, 1 << 20, milliseconds(1000), End::kOpen,
       [](const Exchange& x) { EXPECT_EQ(x.bytes, "") << "no answer, the connection open"; }},
      {"reset_in_headers", "heartbeat", kHeartbeat, 1 << 20, kLong, End::kReset,
       [](const Exchange& x) {
         EXPECT_TRUE(x.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << x.bytes;
         EXPECT_EQ(x.bytes.find("\r\n\r\n"), std::string::npos) << "cut inside the headers";
       }},
      {"reset_in_body", "evidence", kHeartbeat, 1 << 20, kLong, End::kReset,
       [](const Exchange& x) {
         // The header promises 4096 bytes and fewer arrive, so a client can tell that the body was
         // cut.
         EXPECT_NE(x.head().find("Content-Length: 4096"), std::string::npos) << x.bytes;
         EXPECT_GT(x.body().size(), 0u);
         EXPECT_LT(x.body().size(), 4096u);
       }},
      {"garbage", "tasks", kTasks, 1 << 20, kLong, End::kEof,
       [](const Exchange& x) {
         EXPECT_EQ(x.bytes.size(), kGarbageBytes);
         EXPECT_FALSE(x.bytes.starts_with("HTTP/"));
       }},
      {"huge_body", "tasks", kTasks, 20 << 20, kLong, End::kCap,
       [](const Exchange& x) {
         // 104857600 is 100 MiB. Reading stops at the 20 MiB cap, so kCap shows that the body
         // really is sent and not just announced.
         EXPECT_NE(x.head().find("Content-Length: 104857600"), std::string::npos) << x.head();
       }},
      {"drip", "tasks", kTasks, 1 << 20, milliseconds(1000), End::kOpen,
       [](const Exchange& x) {
         EXPECT_NE(x.head().find("Content-Length: 1048576"), std::string::npos) << x.head();
         // At that pace 1000 ms brings about 10 bytes; the range 1 to 15 leaves room for a slow
         // start and timer jitter.
         EXPECT_GE(x.body().size(), 1u);
         EXPECT_LE(x.body().size(), 15u) << "about a byte per 100 ms";
       }},
      {"endless_chunked", "tasks", kTasks, 20 << 20, kLong, End::kCap,
       [](const Exchange& x) {
         // No length is announced, so reaching the cap is the evidence that the chunks keep
         // coming.
         EXPECT_NE(x.head().find("Transfer-Encoding: chunked"), std::string::npos) << x.head();
       }},
      {"gzip_bomb", "tasks", kTasks, 4 << 20, kLong, End::kEof,
       [](const Exchange& x) {
         EXPECT_NE(x.head().find("Content-Encoding: gzip\r\n"), std::string::npos) << x.head();
         // The second search starts one past the first hit. Another such header would mean that
         // the already packed body had been compressed again on its way out.
         EXPECT_EQ(x.head().find("Content-Encoding", x.head().find("Content-Encoding") + 1),
                   std::string::npos)
             << "gzip once, not twice";
         const std::string body = x.body();
         ASSERT_GT(body.size(), 4u);
         EXPECT_LT(body.size(), 2u << 20) << "small on the wire";
         // The gzip trailer ends with the unpacked size modulo 2^32, little-endian.
         uint32_t unpacked = 0;
         // Takes the last four bytes from the highest down. Bytes 00 00 10 00 give 0, 0x10, 0x1000
         // and then 0x100000, which is 1048576. The cast keeps a byte of 0x80 or more from being
         // sign-extended.
         for (int i = 3; i >= 0; --i) {
           unpacked = (unpacked << 8) | static_cast<uint8_t>(body[body.size() - 4 + i]);
         }
         EXPECT_EQ(unpacked, kBombUnpackedBytes);
       }},
      {"redirect_loop", "heartbeat", kHeartbeat, 1 << 20, kLong, End::kEof,
       [](const Exchange& x) {
         EXPECT_TRUE(x.bytes.starts_with("HTTP/1.1 307 ")) << x.head();
         // The target is the path just requested, so a client that follows it comes back to the
         // same place; 307 also keeps the method and body.
         EXPECT_NE(x.head().find("Location: /daemon/v1/heartbeat\r\n"), std::string::npos);
       }},
      {"huge_header", "register", kRegister, 4 << 20, kLong, End::kEof,
       [](const Exchange& x) {
         EXPECT_NE(x.head().find("X-Filler: " + std::string(kHugeHeaderBytes, 'a') + "\r\n"),
                   std::string::npos);
       }},
      {"wrong_shape", "register", kRegister, 1 << 20, kLong, End::kEof,
       [](const Exchange& x) {
         // The status reports success and the body is valid JSON, but an array where a
         // registration reply is an object.
         EXPECT_TRUE(x.bytes.starts_with("HTTP/1.1 201 ")) << x.head();
         EXPECT_EQ(x.body(), "[]") << "the first of the shapes";
       }},
      {"many_monitors", "register", kRegister, 8 << 20, kLong, End::kEof,
       [](const Exchange& x) {
         EXPECT_TRUE(x.bytes.starts_with("HTTP/1.1 201 ")) << x.head();
         auto reply = base::ParseJson(x.body());
         ASSERT_OK(reply);
         EXPECT_TRUE((*reply)["server_id"].is_string()) << "a real registration";
         EXPECT_EQ((*reply)["config"]["monitors"].size(), kManyMonitors);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    setFault(std::string(c.endpoint), std::string(c.kind));
    const std::string path = std::string("/daemon/v1/") + std::string(c.endpoint);
    std::string request = c.request;
    // The reset_in_body row names kHeartbeat only to fill its field; its fault sits on evidence,
    // so the request for that path is built here.
    if (c.endpoint == "evidence") request = post(path, "{}");
    const Exchange x = exchange(platform_->port(), request, c.cap, c.limit);
    // Cast so that a mismatch prints as the place in End, from 0 for kEof to 3 for kOpen.
    EXPECT_EQ(static_cast<int>(x.end), static_cast<int>(c.end));
    c.check(x);
  }
  // None of it harmed the platform: the next request is answered normally.
  const Exchange healthy = exchange(platform_->port(), kTasks, 1 << 20, kLong);
  EXPECT_TRUE(healthy.bytes.starts_with("HTTP/1.1 401 ")) << healthy.bytes;
}

// The client would wait 30 s by itself, so a Stop that returns within 5 s cannot owe it to the
// client giving up.
TEST_F(ChaosTest, StopEndsAHungRequestAtOnce) {
  setFault("heartbeat", "hang");
  std::thread client(
      [this] { exchange(platform_->port(), kHeartbeat, 1 << 20, milliseconds(30000)); });
  // Once the fault is taken the request is being held.
  httplib::Client admin(platform_->url());
  while (admin.Get("/admin/faults")->body != "{}") std::this_thread::sleep_for(milliseconds(10));
  const auto start = Clock::now();
  platform_->Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // Join before the test ends: destroying a joinable thread terminates the program, and the thread
  // uses this fixture.
  client.join();
}

}  // namespace
}  // namespace tolvanic::devplatform
