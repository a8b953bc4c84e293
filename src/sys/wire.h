// sys: the byte stream one HTTP exchange runs on (plain or TLS), owning what the HTTP library
// leaves out: the exchange's overall deadline, bounds on response lines, and a request head with
// only the caller's headers.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <array>
#include <string>
#include <vector>

#include "sys/tls.h"

namespace tolvanic::sys {

// A head line (status line or header, CRLF included) longer than this fails the exchange; the
// library refuses longer header lines itself, without saying why.
inline constexpr size_t kMaxHeadLine = 8192;

// The stream handed to the HTTP library for one exchange at a time. The library reads every
// line of a response (status line, headers, chunk sizes) one byte per call and content in larger
// calls: a run of one-byte reads without a line feed is a line, and is bounded.
class WireStream : public httplib::Stream {
 public:
  enum class Stop { kNone, kTimeout, kDrainEnded, kEof, kError };

  // Readies the stream for an exchange on fd (through ssl when not null) that must end by the
  // deadline. `drop_lines` are head lines the library adds on its own, removed before sending.
  void Start(int fd, SSL* ssl, Deadline deadline, std::vector<std::string> drop_lines);
  // Ends reading at `until` without it being an error: the answer is complete already.
  void DrainUntil(Deadline until) { drain_until_ = until; }
  // Returns whether bytes arrived that no exchange asked for (a connection not to reuse).
  bool HasLeftover() const { return begin_ != end_; }

  Stop stop() const { return stop_; }
  const std::string& reason() const { return reason_; }
  size_t received() const { return received_; }
  bool in_head() const { return in_head_; }

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  bool fail(Stop stop, std::string reason);
  bool fill();
  bool flush();
  bool sendAll(const char* data, size_t size);
  void onLineEnd();
  std::string filterHead(std::string_view head) const;

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  Deadline deadline_ = Deadline::max();
  Deadline drain_until_ = Deadline::max();
  std::vector<std::string> drop_lines_;
  std::array<char, 16384> buf_{};
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t received_ = 0;
  Stop stop_ = Stop::kNone;
  std::string reason_;
  // Sending: the head is held until complete, then sent filtered with what follows.
  bool head_sent_ = false;
  std::string pending_;
  // Reading: where in the response the one-byte reads are.
  bool in_head_ = true;
  bool first_line_ = true;
  size_t line_len_ = 0;
  std::string line_start_;  // the first bytes of the current line: the status code
  int head_status_ = 0;
};

}  // namespace tolvanic::sys
