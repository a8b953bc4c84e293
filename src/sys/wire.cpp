#include "sys/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace tolvanic::sys {
namespace {

// The status line is matched by the library with a recursive pattern: keep it short.
constexpr size_t kMaxStatusLine = 1024;
// Sending a head of more than this is a fault of the caller, not a reason to hold memory.
constexpr size_t kMaxRequestHead = 1 << 20;

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

}  // namespace

void WireStream::Start(int fd, SSL* ssl, Deadline deadline, std::vector<std::string> drop_lines) {
  fd_ = fd;
  ssl_ = ssl;
  deadline_ = deadline;
  drain_until_ = Deadline::max();
  drop_lines_ = std::move(drop_lines);
  received_ = 0;
  stop_ = Stop::kNone;
  reason_.clear();
  head_sent_ = false;
  pending_.clear();
  in_head_ = true;
  first_line_ = true;
  line_len_ = 0;
  line_start_.clear();
  head_status_ = 0;
}

bool WireStream::fail(Stop stop, std::string reason) {
  if (stop_ == Stop::kNone) {
    stop_ = stop;
    reason_ = std::move(reason);
  }
  return false;
}

ssize_t WireStream::read(char* ptr, size_t size) {
  if (stop_ != Stop::kNone || size == 0) return -1;
  if (begin_ == end_ && !fill()) return stop_ == Stop::kEof ? 0 : -1;
  size_t n = std::min(size, end_ - begin_);
  std::memcpy(ptr, buf_.data() + begin_, n);
  begin_ += n;
  if (n != 1 || size != 1) {
    line_len_ = 0;
    return static_cast<ssize_t>(n);
  }
  if (*ptr == '\n') {
    onLineEnd();
    return 1;
  }
  if (line_start_.size() < 16) line_start_.push_back(*ptr);
  ++line_len_;
  // The line feed still to come makes one more byte.
  size_t bound = in_head_ && first_line_ ? kMaxStatusLine : kMaxHeadLine;
  if (line_len_ + 1 > bound) {
    std::string what = !in_head_ ? "chunk framing line" : first_line_ ? "status line" : "header line";
    fail(Stop::kError, what + " longer than " + std::to_string(bound) + " bytes");
    return -1;
  }
  return 1;
}

void WireStream::onLineEnd() {
  if (in_head_) {
    if (first_line_) {
      auto fields = base::Fields(line_start_);
      head_status_ = fields.size() > 1 ? std::atoi(std::string(fields[1]).c_str()) : 0;
      first_line_ = false;
    } else if (line_len_ <= 1) {
      // The blank line: an interim (1xx) answer is followed by another head.
      first_line_ = true;
      in_head_ = head_status_ >= 100 && head_status_ < 200;
    }
  }
  line_len_ = 0;
  line_start_.clear();
}

bool WireStream::fill() {
  if (!flush()) return false;
  begin_ = end_ = 0;
  for (;;) {
    Deadline until = std::min(deadline_, drain_until_);
    if (std::chrono::steady_clock::now() >= until) {
      return fail(until == drain_until_ ? Stop::kDrainEnded : Stop::kTimeout, "");
    }
    int err = 0;
    ssize_t n;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      {
        SigpipeBlock block;
        n = SSL_read(ssl_, buf_.data(), static_cast<int>(buf_.size()));
      }
      if (n <= 0) {
        int e = SSL_get_error(ssl_, static_cast<int>(n));
        if (e == SSL_ERROR_ZERO_RETURN) return fail(Stop::kEof, "");
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          err = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        } else if (e == SSL_ERROR_SYSCALL && errno != 0) {
          return fail(Stop::kError, "read: " + base::ErrnoText(errno));
        } else {
          const char* why = ERR_reason_error_string(ERR_peek_last_error());
          return fail(Stop::kError, std::string("tls: ") + (why ? why : "read failed"));
        }
      }
    } else {
      n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n == 0) return fail(Stop::kEof, "");
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          return fail(Stop::kError, "read: " + base::ErrnoText(errno));
        }
        err = POLLIN;
      }
    }
    if (err == 0) {
      end_ = static_cast<size_t>(n);
      received_ += end_;
      return true;
    }
    int ready = WaitFor(fd_, static_cast<short>(err), until);
    if (ready < 0) return fail(Stop::kError, "poll: " + base::ErrnoText(errno));
  }
}

ssize_t WireStream::write(const char* ptr, size_t size) {
  if (stop_ != Stop::kNone) return -1;
  if (!head_sent_) {
    pending_.append(ptr, size);
    size_t end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (pending_.size() > kMaxRequestHead) {
        fail(Stop::kError, "request head too large");
        return -1;
      }
      return static_cast<ssize_t>(size);
    }
    // Held until the body's first bytes (or the first read), so a short request is one segment.
    pending_ = filterHead(std::string_view(pending_).substr(0, end + 4)) + pending_.substr(end + 4);
    head_sent_ = true;
    return static_cast<ssize_t>(size);
  }
  if (!pending_.empty() && pending_.size() + size <= buf_.size()) {
    pending_.append(ptr, size);
    return flush() ? static_cast<ssize_t>(size) : -1;
  }
  if (!flush() || !sendAll(ptr, size)) return -1;
  return static_cast<ssize_t>(size);
}

std::string WireStream::filterHead(std::string_view head) const {
  std::string out;
  out.reserve(head.size());
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    if (std::find(drop_lines_.begin(), drop_lines_.end(), line) == drop_lines_.end()) {
      out.append(line).append("\r\n");
    }
    head.remove_prefix(eol + 2);
  }
  return out;
}

bool WireStream::flush() {
  if (pending_.empty()) return true;
  std::string data = std::move(pending_);
  pending_.clear();
  return sendAll(data.data(), data.size());
}

bool WireStream::sendAll(const char* data, size_t size) {
  while (size > 0) {
    if (std::chrono::steady_clock::now() >= deadline_) return fail(Stop::kTimeout, "");
    short wait = 0;
    ssize_t n;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      {
        SigpipeBlock block;
        n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      }
      if (n <= 0) {
        int e = SSL_get_error(ssl_, static_cast<int>(n));
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          wait = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        } else {
          return fail(Stop::kError, "write: " + (e == SSL_ERROR_SYSCALL && errno != 0
                                                     ? base::ErrnoText(errno)
                                                     : std::string("tls write failed")));
        }
      }
    } else {
      n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          return fail(Stop::kError, "write: " + base::ErrnoText(errno));
        }
        wait = POLLOUT;
      }
    }
    if (wait == 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    int ready = WaitFor(fd_, wait, deadline_);
    if (ready == 0) return fail(Stop::kTimeout, "");
    if (ready < 0) return fail(Stop::kError, "poll: " + base::ErrnoText(errno));
  }
  return true;
}

void WireStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  addressOf(fd_, true, ip, port);
}

void WireStream::get_local_ip_and_port(std::string& ip, int& port) const {
  addressOf(fd_, false, ip, port);
}

}  // namespace tolvanic::sys
