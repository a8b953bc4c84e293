// sys: reading one HTTP/1.x answer from the bytes a connection delivers, in whatever slices they
// come: the status line, the headers the client acts on, interim (1xx) answers skipped, and the
// body's framing (Content-Length, chunked with trailers, or the connection's close). Pure: no
// I/O, so tests and the fuzzer feed it bytes directly.
//
// Every bound on what a server may make the client hold is here. The body's own cap is the
// caller's (HttpRequest::body_cap): the reader hands body bytes on and keeps none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvanic::sys {

// A status line, CRLF included.
inline constexpr size_t kMaxStatusLine = 1024;
// One header line, a chunk-size line or a trailer line, CRLF included.
inline constexpr size_t kMaxHeadLine = 8192;
// All the heads of one answer together (interim answers included), and its trailers.
inline constexpr size_t kMaxHeadBytes = 64 << 10;
// Header lines of one answer (interim answers included), the status lines not counted.
inline constexpr size_t kMaxHeadLines = 100;

// Returns whether the text is an HTTP token: a method or a header name.
bool IsToken(std::string_view text);

// What the client keeps of the final answer's head.
struct ResponseHead {
  int status = 0;
  std::string status_line{};  // without its line end
  std::optional<std::string> location{};
  std::string content_encoding{};  // lower case, blanks trimmed
  std::string retry_after{};       // as sent, blanks trimmed
};

class ResponseReader {
 public:
  enum class Phase { kHead, kBody, kDone, kFailed };

  // no_body: the answer has no body whatever its headers say (a HEAD request, a CONNECT).
  explicit ResponseReader(bool no_body = false) : no_body_(no_body) {}

  // What one Feed took: `used` bytes from the front of the input, of which `body` (a slice of
  // the input) are body bytes.
  struct Step {
    size_t used = 0;
    std::string_view body{};
  };

  // Takes bytes from the front of `input` and returns what it took. Returns early, with bytes
  // left, right after the final head (so the caller can look at it before the body), after one
  // run of body bytes, and at the end of the answer: bytes past the answer are never taken.
  // Takes nothing once done or failed.
  Step Feed(std::string_view input);
  // Tells the reader the connection ended. An answer whose body runs to the close is then
  // done; anything else unfinished fails.
  void End();

  Phase phase() const { return phase_; }
  // Returns why the answer was refused, once failed.
  const std::string& error() const { return error_; }
  // Returns the final head; complete once the phase is past kHead.
  const ResponseHead& head() const { return head_; }
  // Returns whether the connection may carry another exchange after this answer: the answer is
  // done, its end was framed (not the close) and the server did not ask to close.
  bool Reusable() const { return phase_ == Phase::kDone && keep_alive_ && !until_close_; }

 private:
  enum class Body { kNone, kLength, kUntilClose, kChunkSize, kChunkData, kChunkEnd, kTrailer };

  bool fail(std::string reason);
  // Adds a byte to the line being read, of at most `bound` bytes with its line end (else fails
  // naming `what`); at the line feed hands the line, without its line end, to on_line.
  bool lineByte(char c, size_t bound, const char* what,
                bool (ResponseReader::*on_line)(std::string_view));
  bool headByte(char c);
  bool headLine(std::string_view line);
  bool statusLine(std::string_view line);
  bool headerLine(std::string_view line);
  bool headEnd();
  bool framingByte(char c);
  bool framingLine(std::string_view line);

  const bool no_body_;
  Phase phase_ = Phase::kHead;
  std::string error_;
  ResponseHead head_;
  bool received_ = false;
  // The head being read.
  std::string line_;
  bool first_line_ = true;
  size_t head_bytes_ = 0;
  size_t head_lines_ = 0;
  bool http10_ = false;
  bool keep_alive_ = true;
  std::optional<uint64_t> content_length_;
  bool chunked_ = false;
  bool location_seen_ = false;
  bool encoding_seen_ = false;
  bool retry_after_seen_ = false;
  // The body.
  Body body_ = Body::kNone;
  bool until_close_ = false;
  uint64_t remaining_ = 0;
  size_t trailer_bytes_ = 0;
};

}  // namespace tolvanic::sys
