/*
 * Builds a request's head and carries an exchange's bytes over a socket or a TLS session, waiting
 * in WaitFor whenever neither can proceed. Start resets the state for each exchange; Peek then
 * refills the single buffer through fill() once Consume has used it up. Reading and writing share
 * one stop reason, set by whichever fails first.
 */
#include "sys/wire.h"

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
    // Compares in lower case, so "accept" precedes "Host"; by plain bytes 'H' (0x48) would come
    // before 'a' (0x61).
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

void WireStream::Start(int fd, TlsSession* tls, Deadline deadline) {
  // The descriptor and session are borrowed, never closed or freed here, so both must outlive the
  // exchange.
  fd_ = fd;
  tls_ = tls;
  deadline_ = deadline;
  // Clears the previous exchange's limit, so DrainUntil has to be called after Start.
  drain_until_ = Deadline::max();
  // Drops unconsumed bytes; HasLeftover can tell of them only before this.
  begin_ = end_ = 0;
  received_ = 0;
  stop_ = Stop::kNone;
  reason_.clear();
}

void WireStream::ReleaseBuffer() {
  // Freeing or refilling the buffer invalidates any view Peek returned.
  if (begin_ == end_) buf_.reset();
}

bool WireStream::fail(Stop stop, std::string reason) {
  // The first cause stays, so a later failure cannot hide it. The result is false each time,
  // letting callers return the call directly.
  if (stop_ == Stop::kNone) {
    stop_ = stop;
    reason_ = std::move(reason);
  }
  return false;
}

std::string_view WireStream::Peek() {
  // Bytes already buffered are handed out even after a stop; only a further read is prevented.
  if (begin_ == end_ && (stop_ != Stop::kNone || !fill())) return {};
  return std::string_view(buf_.get() + begin_, end_ - begin_);
}

bool WireStream::fill() {
  begin_ = end_ = 0;
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  for (;;) {
    Deadline until = std::min(deadline_, drain_until_);
    if (std::chrono::steady_clock::now() >= until) {
      // When both limits are equal the drain wins, so a complete answer is not reported as timed
      // out.
      return fail(until == drain_until_ ? Stop::kDrainEnded : Stop::kTimeout, "");
    }
    int err = 0;
    ssize_t n;
    if (tls_ != nullptr) {
      TlsIo io = tls_->Read(buf_.get(), kBufferSize);
      n = static_cast<ssize_t>(io.bytes);
      switch (io.status) {
        case TlsIo::Status::kDone:
          break;
        case TlsIo::Status::kClosed:
          return fail(Stop::kEof, "");
        case TlsIo::Status::kWantRead:
          err = POLLIN;
          break;
        case TlsIo::Status::kWantWrite:
          // A TLS read may have to send protocol data first, so it can wait for the socket to
          // become writable.
          err = POLLOUT;
          break;
        case TlsIo::Status::kSystemError:
          return fail(Stop::kError, "read: " + base::ErrnoText(io.error));
        case TlsIo::Status::kError:
          return fail(Stop::kError, "tls: " + (io.reason.empty() ? "read failed" : io.reason));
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
      // Over TLS this counts decrypted bytes, not those on the wire.
      received_ += end_;
      return true;
    }
    // A wait that runs out returns 0 and loops, leaving the clock check above to choose between
    // timeout and drain end.
    int ready = WaitFor(fd_, static_cast<short>(err), until);
    if (ready < 0) return fail(Stop::kError, "poll: " + base::ErrnoText(errno));
  }
}

bool WireStream::Write(std::string_view bytes) {
  const char* data = bytes.data();
  size_t size = bytes.size();
  while (size > 0) {
    // Only the overall deadline limits sending; the drain limit does not apply. Checking on every
    // pass stops a slowly accepting peer from stretching the exchange.
    if (std::chrono::steady_clock::now() >= deadline_) return fail(Stop::kTimeout, "");
    short wait = 0;
    ssize_t n;
    if (tls_ != nullptr) {
      TlsIo io = tls_->Write(data, size);
      n = static_cast<ssize_t>(io.bytes);
      // Data and size stay unchanged for the retry, as OpenSSL expects a write that must wait to
      // be repeated with the same arguments.
      if (io.status == TlsIo::Status::kWantRead || io.status == TlsIo::Status::kWantWrite) {
        wait = io.status == TlsIo::Status::kWantRead ? POLLIN : POLLOUT;
      } else if (io.status != TlsIo::Status::kDone) {
        return fail(Stop::kError, "write: " + (io.status == TlsIo::Status::kSystemError
                                                   ? base::ErrnoText(io.error)
                                                   : std::string("tls write failed")));
      }
    } else {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
      // the process.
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
      // A send may be partial: 600 of 1000 bytes taken leaves 400 for the next pass.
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
