#include "support/servers.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>


namespace tolvanic::testing {

using namespace std::chrono_literals;

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()), scheme_("http") {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
}

LoopbackServer::LoopbackServer(const std::string& cert_path, const std::string& key_path)
    : server_(std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str())),
      scheme_("https") {
  if (!server_->is_valid()) throw std::runtime_error("cannot load the test certificate");
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
}

LoopbackServer::~LoopbackServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void LoopbackServer::Start(bool keep_alive) {
  // An idle kept-alive connection holds a worker that stop() waits for: keep idle ones for a
  // second only, or close each connection after its answer.
  if (keep_alive) {
    server_->set_keep_alive_timeout(1);
  } else {
    server_->set_keep_alive_max_count(1);
  }
  // Bound and listening already, so clients may connect before the accept loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing to a server not yet running: a test that ends before the accept loop
  // starts would leave it waiting in accept for good, and the destructor joining it.
  for (int i = 0; i < 10000 && !server_->is_running(); ++i) std::this_thread::sleep_for(1ms);
}

std::string LoopbackServer::Url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

void Gate::Open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

void Gate::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, 60s, [this] { return open_; });
}

RawListener::RawListener(std::string reply, std::chrono::milliseconds delay)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      reply_(std::move(reply)),
      delay_(delay) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A deep backlog: a benchmark opens thousands of connections at once.
  if (fd_.get() < 0 || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_.get(), 4096) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { acceptLoop(); });
}

RawListener::~RawListener() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  ::shutdown(fd_.get(), SHUT_RDWR);                    // wakes the accept
  for (int conn : open_) ::shutdown(conn, SHUT_RDWR);  // wakes reads of silent clients
  idle_.wait(lock, [this] { return open_.empty(); });
  lock.unlock();
  thread_.join();
}

std::vector<std::string> RawListener::RequestLines() {
  std::lock_guard lock(mu_);
  return lines_;
}

void RawListener::acceptLoop() {
  while (true) {
    int conn = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    const int err = errno;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        if (conn >= 0) ::close(conn);
        return;
      }
      if (conn >= 0) {
        open_.insert(conn);
        std::thread([this, conn] { answer(conn); }).detach();
        continue;
      }
    }
    if (err != EINTR && err != ECONNABORTED && err != EMFILE && err != ENFILE) return;
    // Out of descriptors: wait for answered connections to give some back.
    if (err == EMFILE || err == ENFILE) std::this_thread::sleep_for(1ms);
  }
}

void RawListener::answer(int conn) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  if (head.find("\r\n\r\n") != std::string::npos) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(head.substr(0, head.find("\r\n")));
    }
    std::this_thread::sleep_for(delay_);
    (void)::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
  }
  std::lock_guard lock(mu_);
  ::close(conn);
  open_.erase(conn);
  if (open_.empty()) idle_.notify_all();
}

}  // namespace tolvanic::testing
