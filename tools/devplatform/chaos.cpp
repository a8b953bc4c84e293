#include "devplatform/chaos.h"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <string>

#include "base/file.h"
#include "base/number.h"
#include "base/text.h"

namespace tolvanic::devplatform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kJsonContentType = "application/json";

// Bodies that are JSON but not the shape any endpoint answers with.
constexpr std::string_view kWrongShapes[] = {
    "[]",
    "null",
    "\"ok\"",
    "42",
    R"({"server_id":7,"session_token":["x"],"config":"none"})",
    R"({"server_id":"s","session_token":"t","config":{"monitors":{"a":1}}})",
    R"({"monitors":"all","maintenance_active":"yes"})",
    R"({"monitors":[1,"two",null,{"type":5}],"role":{}})",
    R"({"monitors":{"x":{"type":"port","port":"eighty","timeout_seconds":-3}}})",
    R"({"config":{"heartbeat_interval_seconds":-1,"report_interval_seconds":1e300}})",
};

bool sleepFor(const base::StopSignal& stopping, int64_t ms) {
  return !stopping.WaitUntil(Clock::now() + std::chrono::milliseconds(ms));
}

int portOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return -1;
}

// Returns this process's socket that carries the request, or -1. cpp-httplib hands a handler
// no socket, so it is found by its two ports among the open descriptors.
int requestSocket(const httplib::Request& req) {
  base::UniqueDir fds(::opendir("/proc/self/fd"));
  if (!fds) return -1;
  while (const dirent* entry = ::readdir(fds.get())) {
    auto fd = base::ParseDecimal<int>(entry->d_name);
    if (!fd) continue;
    const int sock = *fd;
    struct stat st {};
    if (::fstat(sock, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof(local), peer_len = sizeof(peer);
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    if (portOf(local) == req.local_port && portOf(peer) == req.remote_port) return sock;
  }
  return -1;
}

// How long a send may wait for the client to read before the reply is given up.
constexpr auto kStall = std::chrono::seconds(30);

// Sends all the bytes; returns false when the client is gone, stopped reading for kStall, or
// the platform stops.
bool sendAll(int sock, std::string_view bytes, const base::StopSignal& stopping) {
  auto stalled_at = Clock::now() + kStall;
  while (!bytes.empty()) {
    if (stopping.Raised() || Clock::now() > stalled_at) return false;
    pollfd writable{sock, POLLOUT, 0};
    if (::poll(&writable, 1, 100) <= 0) continue;
    const ssize_t n = ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    stalled_at = Clock::now() + kStall;
  }
  return true;
}

// Drops the connection with a TCP reset: disconnecting a connected socket with a zero linger
// sends RST at once, and the server's own reply written afterwards fails and is dropped.
void resetConnection(int sock) {
  linger abort{1, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(sock, &unspecified, sizeof(unspecified));
}

// Waits until the client hangs up, the platform stops or kHangMaxSeconds pass.
void holdUntilClientLeaves(int sock, const base::StopSignal& stopping) {
  const auto deadline = Clock::now() + std::chrono::seconds(kHangMaxSeconds);
  while (!stopping.Raised() && Clock::now() < deadline) {
    pollfd watch{sock, POLLRDHUP, 0};
    if (::poll(&watch, 1, 100) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
  }
}

// Returns a gzip stream of kBombUnpackedBytes zero bytes (about 1 MiB), made once. One MiB of
// zeros is packed once, with a full flush so it refers to nothing before it, and repeated:
// packing the whole gibibyte took seconds, and minutes on an emulated CPU.
const std::string& gzipBomb() {
  static std::once_flag once;
  static std::string packed;
  std::call_once(once, [] {
    constexpr size_t kBlock = size_t{1} << 20;
    const std::string zeros(kBlock, '\0');
    // Raw deflate (window bits -15): the gzip header and trailer are written here.
    auto pack = [&](std::string_view in, int flush) {
      z_stream z{};
      deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
      std::string out(deflateBound(&z, in.size()) + 64, '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      out.resize(out.size() - z.avail_out);
      deflateEnd(&z);
      return out;
    };
    const std::string block = pack(zeros, Z_FULL_FLUSH);
    const uLong block_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kBlock);
    uLong crc = crc32(0, nullptr, 0);
    packed = std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
    for (size_t fed = 0; fed < kBombUnpackedBytes; fed += kBlock) {
      packed += block;
      crc = crc32_combine(crc, block_crc, kBlock);
    }
    packed += pack({}, Z_FINISH);  // the empty final block
    for (uint32_t word : {static_cast<uint32_t>(crc), static_cast<uint32_t>(kBombUnpackedBytes)}) {
      for (int i = 0; i < 4; ++i) packed += static_cast<char>((word >> (8 * i)) & 0xff);
    }
  });
  return packed;
}

constexpr std::string_view kJsonHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";

// Sends the body kinds byte for byte: through cpp-httplib they would be compressed for a
// client that accepts gzip, which turns a drip into silence and a gzip bomb into gzip twice.
void sendBody(std::string_view kind, int sock, const base::StopSignal& stopping) {
  const std::string head(kJsonHead);
  if (kind == "huge_body") {
    if (!sendAll(sock, head + base::Sprintf("Content-Length: %zu\r\n\r\n", kHugeBodyBytes),
                 stopping)) {
      return;
    }
    const std::string block(size_t{1} << 16, ' ');
    for (size_t sent = 0; sent < kHugeBodyBytes; sent += block.size()) {
      if (!sendAll(sock, block, stopping)) return;
    }
  } else if (kind == "drip") {
    if (!sendAll(sock, head + base::Sprintf("Content-Length: %zu\r\n\r\n", kDripBytes), stopping)) {
      return;
    }
    for (size_t sent = 0; sent < kDripBytes; ++sent) {
      if (!sleepFor(stopping, kDripPeriodMs) || !sendAll(sock, " ", stopping)) return;
    }
  } else if (kind == "endless_chunked") {
    if (!sendAll(sock, head + "Transfer-Encoding: chunked\r\n\r\n", stopping)) return;
    const std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
    while (sendAll(sock, chunk, stopping)) {
    }
  } else {  // gzip_bomb
    const std::string& bomb = gzipBomb();
    sendAll(
        sock,
        head + base::Sprintf("Content-Encoding: gzip\r\nContent-Length: %zu\r\n\r\n", bomb.size()) +
            bomb,
        stopping);
  }
}

// Serves the kinds written on the raw socket; returns false when it cannot be found.
bool serveRaw(std::string_view kind, const httplib::Request& req,
              const base::StopSignal& stopping) {
  const int sock = requestSocket(req);
  if (sock < 0) return false;
  if (kind == "hang") {
    holdUntilClientLeaves(sock, stopping);
  } else if (kind == "reset_in_headers") {
    sendAll(sock, "HTTP/1.1 200 OK\r\nContent-Type: applic", stopping);
    sleepFor(stopping, 200);  // lets the client read the start before the reset
  } else if (kind == "reset_in_body") {
    sendAll(sock,
            std::string(kJsonHead) + "Content-Length: 4096\r\n\r\n" +
                "{\"monitors\":{\"disk\":{\"type\":\"disk\",",
            stopping);
    sleepFor(stopping, 200);
  } else {
    if (kind == "garbage") {
      std::mt19937_64 random(std::random_device{}());
      std::string bytes(kGarbageBytes, '\0');
      std::ranges::generate(bytes, [&random] { return static_cast<char>(random()); });
      bytes[0] = '\x7f';  // never the start of a status line
      sendAll(sock, bytes, stopping);
    } else {
      sendBody(kind, sock, stopping);
    }
    // The end of the reply: the server's own answer, written next, goes nowhere.
    ::shutdown(sock, SHUT_WR);
    return true;
  }
  resetConnection(sock);
  return true;
}

}  // namespace

bool ReplacesAnswer(std::string_view kind) { return kind != "many_monitors"; }

void ServeBroken(std::string_view kind, uint64_t turn, const httplib::Request& req,
                 httplib::Response& res, const base::StopSignal& stopping) {
  res.status = 200;
  if (kind == "redirect_loop") {
    res.status = 307;                        // keeps the method and body, so a POST loops too
    res.set_header("Location", req.target);  // itself, for ever
  } else if (kind == "huge_header") {
    res.set_header("X-Filler", std::string(kHugeHeaderBytes, 'a'));
    res.set_content("{}", kJsonContentType);
  } else if (kind == "wrong_shape") {
    if (req.path.ends_with("/register")) res.status = 201;
    res.set_content(std::string(kWrongShapes[turn % std::size(kWrongShapes)]), kJsonContentType);
  } else if (!serveRaw(kind, req, stopping)) {
    res.status = 500;
    res.set_content("the request's socket was not found", "text/plain");
  }
}

TaskSet ManyMonitorsSet(size_t count) {
  TaskSet set;
  set.Role = "many";
  for (size_t i = 0; i < count; ++i) {
    set.Monitors[base::Sprintf("disk-%05zu", i)] = {
        {"type", "disk"}, {"mount", "/"}, {"threshold", static_cast<int>(50 + i % 50)}};
  }
  return set;
}

}  // namespace tolvanic::devplatform
