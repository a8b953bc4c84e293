// The HTTP client's reply handling and what the exchanges make of it: a loopback server
// answers every request with the input as the whole reply (status line, headers, body) and
// closes, while registration, the task fetch (with its retries) and a report post read it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "agent/tasks_poll.h"
#include "base/file.h"
#include "fuzz_support.h"
#include "httputil/request.h"
#include "registration/registration.h"

namespace {

using tolvanic::fuzz::Check;

// A request larger than this is not read further; the client gets the reply anyway.
constexpr size_t kMaxRequest = 1 << 20;

class ReplyServer {
 public:
  ReplyServer() {
    listener_ = tolvanic::base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    Check(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
              ::listen(listener_.get(), 16) == 0 &&
              ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0,
          "loopback listener");
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~ReplyServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  const std::string& url() const { return url_; }
  void SetReply(std::string_view reply) {
    std::lock_guard lock(mu_);
    reply_ = reply;
  }

 private:
  void serve() {
    for (;;) {
      tolvanic::base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) return;
      readRequest(conn.get());
      std::string reply;
      {
        std::lock_guard lock(mu_);
        reply = reply_;
      }
      (void)tolvanic::base::WriteFully(conn.get(), reply, "reply");
    }
  }

  // Reads the head and as much body as Content-Length announces, so that closing the
  // connection sends a clean end rather than a reset over unread bytes.
  static void readRequest(int fd) {
    std::string request;
    size_t want = std::string::npos;
    char buf[4096];
    while (request.size() < want && request.size() < kMaxRequest) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, n);
      size_t head_end = request.find("\r\n\r\n");
      if (want == std::string::npos && head_end != std::string::npos) {
        size_t at = request.find("Content-Length: ");
        size_t body = at == std::string::npos || at > head_end
                          ? 0
                          : std::strtoul(request.c_str() + at + 16, nullptr, 10);
        want = head_end + 4 + body;
      }
    }
  }

  tolvanic::base::UniqueFd listener_;
  std::string url_;
  std::mutex mu_;
  std::string reply_;
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ReplyServer server;
  static const tolvanic::httputil::Transport transport{
      tolvanic::httputil::Transport::Default().new_client, [](std::chrono::nanoseconds) {}};
  server.SetReply(tolvanic::fuzz::AsText(data, size));
  (void)tolvanic::registration::Register(server.url(), "token", "host", "127.0.0.1", "0.3.3",
                                         std::string(64, 'a'), transport);
  (void)tolvanic::agent::fetchTasks(server.url(), "srv", "session", transport);
  (void)tolvanic::httputil::PostWithRetry(server.url() + "/daemon/v1/heartbeat", "{}",
                                          "heartbeat failed", transport);
  return 0;
}
