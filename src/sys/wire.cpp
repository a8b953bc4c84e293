#include "sys/wire.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace tolvanic::sys {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string RequestHead(std::string_view method, std::string_view target,
                        std::vector<std::pair<std::string, std::string>> headers) {
  // Sorted as the client has always sent them: servers and captures see the same bytes.
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(),
                                        b.first.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
  });
  std::string head;
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : headers)
    head.append(name).append(": ").append(value).append("\r\n");
  head.append("\r\n");
  return head;
}

void WireStream::Start(int fd, SSL* ssl, Deadline deadline) {
  fd_ = fd;
  ssl_ = ssl;
  deadline_ = deadline;
  drain_until_ = Deadline::max();
  begin_ = end_ = 0;
  received_ = 0;
  stop_ = Stop::kNone;
  reason_.clear();
}

void WireStream::ReleaseBuffer() {
  if (begin_ == end_) buf_.reset();
}

bool WireStream::fail(Stop stop, std::string reason) {
  if (stop_ == Stop::kNone) {
    stop_ = stop;
    reason_ = std::move(reason);
  }
  return false;
}

std::string_view WireStream::Peek() {
  if (begin_ == end_ && (stop_ != Stop::kNone || !fill())) return {};
  return std::string_view(buf_.get() + begin_, end_ - begin_);
}

bool WireStream::fill() {
  begin_ = end_ = 0;
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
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
        n = SSL_read(ssl_, buf_.get(), static_cast<int>(kBufferSize));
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
      n = ::recv(fd_, buf_.get(), kBufferSize, 0);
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

bool WireStream::Write(std::string_view bytes) {
  const char* data = bytes.data();
  size_t size = bytes.size();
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

}  // namespace tolvanic::sys
