// sys: the byte stream one HTTP exchange runs on (plain or TLS), held to the exchange's overall
// deadline, and the request head written onto it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/tls.h"

namespace tolvanic::sys {

// Returns the request head: the request line, the headers sorted by name without regard to
// letter case (the order of equal names kept), and the blank line.
std::string RequestHead(std::string_view method, std::string_view target,
                        std::vector<std::pair<std::string, std::string>> headers);

// Reads and writes one connection's bytes for one exchange at a time.
class WireStream {
 public:
  enum class Stop { kNone, kTimeout, kDrainEnded, kEof, kError };

  // Readies the stream for an exchange on fd (through the TLS session when not null) that must
  // end by the deadline.
  void Start(int fd, TlsSession* tls, Deadline deadline);
  // Ends reading at `until` without it being an error: the answer is complete already.
  void DrainUntil(Deadline until) { drain_until_ = until; }

  // Sends all the bytes; returns false (stop() and reason() say why) when they could not be.
  bool Write(std::string_view data);
  // Returns the bytes received and not yet consumed, reading more first when there are none.
  // Returns an empty view when nothing more comes: stop() says why.
  std::string_view Peek();
  // Marks the first n bytes of the last Peek as consumed.
  void Consume(size_t n) { begin_ += n; }
  // Returns whether bytes arrived that no exchange asked for (a connection not to reuse).
  bool HasLeftover() const { return begin_ != end_; }
  // Frees the read buffer while the connection waits for its next exchange, unless it holds
  // bytes not consumed; the next read makes it again.
  void ReleaseBuffer();

  Stop stop() const { return stop_; }
  const std::string& reason() const { return reason_; }
  size_t received() const { return received_; }

 private:
  bool fail(Stop stop, std::string reason);
  bool fill();

  int fd_ = -1;
  TlsSession* tls_ = nullptr;
  Deadline deadline_ = Deadline::max();
  Deadline drain_until_ = Deadline::max();
  static constexpr size_t kBufferSize = 16384;
  std::unique_ptr<char[]> buf_;  // kBufferSize bytes while an exchange reads
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t received_ = 0;
  Stop stop_ = Stop::kNone;
  std::string reason_;
};

}  // namespace tolvanic::sys
