/*
 * Parses one answer as a state machine that can stop and resume at any byte. Feed sends head and
 * chunk-framing bytes one at a time through lineByte, which collects a line and hands it to
 * headLine or framingLine; body bytes skip that path and go back to the caller as slices of its
 * own input. The phase says which part is being read, and within the body a second state says
 * which kind of framing comes next. Refusals go through fail, which ends the parse for good.
 */
#include "sys/response_reader.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace tolvanic::sys {
namespace {

// A line quoted in an error is cut to this: the reason matters, not the server's whole line.
constexpr size_t kQuotedLine = 64;

std::string quoted(std::string_view line) {
  return base::Quote(line.substr(0, kQuotedLine)) + (line.size() > kQuotedLine ? "..." : "");
}

std::string_view trimBlanks(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

bool isDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns whether the comma-separated list holds the token (any letter case).
bool listHas(std::string_view list, std::string_view token) {
  for (auto item : base::Split(list, ',')) {
    if (base::EqualFold(trimBlanks(item), token)) return true;
  }
  return false;
}

}  // namespace

bool IsToken(std::string_view text) {
  auto tokenChar = [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  return !text.empty() && std::all_of(text.begin(), text.end(), tokenChar);
}

// Keeps the first reason only, and returns false so that a caller can fail and stop in one
// statement. The reason is passed by value, so text quoted from line_ is already copied when line_
// is released.
bool ResponseReader::fail(std::string reason) {
  if (phase_ != Phase::kFailed) {
    phase_ = Phase::kFailed;
    error_ = std::move(reason);
    // What was held for the head goes back now, not when the reader does.
    std::string().swap(line_);
  }
  return false;
}

ResponseReader::Step ResponseReader::Feed(std::string_view input) {
  Step step;
  // Lets End tell a server that sent nothing from one that stopped midway.
  if (!input.empty()) received_ = true;
  while (step.used < input.size()) {
    if (phase_ == Phase::kHead) {
      if (!headByte(input[step.used++])) return step;
      if (phase_ != Phase::kHead) return step;  // the caller looks at the head first
      continue;
    }
    if (phase_ != Phase::kBody) return step;
    std::string_view rest = input.substr(step.used);
    if (body_ == Body::kUntilClose || body_ == Body::kLength || body_ == Body::kChunkData) {
      size_t n = rest.size();
      // The minimum is taken in 64 bits, so the cast cannot cut a large remaining_: the result is
      // never more than the input holds.
      if (body_ != Body::kUntilClose) n = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
      step.body = rest.substr(0, n);
      step.used += n;
      // With 10 bytes remaining and 4 in the input, 4 are handed on and 6 remain; the state moves
      // on only at exactly zero. A body that runs to the close has no count and stays here until
      // End.
      if (body_ != Body::kUntilClose && (remaining_ -= n) == 0) {
        if (body_ == Body::kLength) {
          phase_ = Phase::kDone;
        } else {
          body_ = Body::kChunkEnd;
        }
      }
      return step;
    }
    if (!framingByte(input[step.used++])) return step;
  }
  return step;
}

void ResponseReader::End() {
  if (phase_ == Phase::kDone || phase_ == Phase::kFailed) return;
  // Only this framing takes the close as its end; with a length or chunks, a close before the end
  // means a cut answer.
  if (phase_ == Phase::kBody && body_ == Body::kUntilClose) {
    phase_ = Phase::kDone;
    return;
  }
  fail(received_ ? "connection closed before the answer was complete" : "empty reply from server");
}

bool ResponseReader::lineByte(char c, size_t bound, const char* what,
                              bool (ResponseReader::*on_line)(std::string_view)) {
  if (c == '\n') {
    std::string_view line = line_;
    // A bare line feed ends a line too, as the carriage return is optional here.
    if (line.ends_with('\r')) line.remove_suffix(1);
    bool ok = (this->*on_line)(line);
    line_.clear();
    return ok;
  }
  line_.push_back(c);
  // The line feed still to come makes one more byte.
  if (line_.size() + 1 > bound) {
    return fail(std::string(what) + " longer than " + std::to_string(bound) + " bytes");
  }
  return true;
}

bool ResponseReader::headByte(char c) {
  // The count is not reset between heads, so a server cannot send interim answers without end.
  if (++head_bytes_ > kMaxHeadBytes) {
    return fail("answer head over " + std::to_string(kMaxHeadBytes >> 10) + " KiB");
  }
  if (first_line_) return lineByte(c, kMaxStatusLine, "status line", &ResponseReader::headLine);
  return lineByte(c, kMaxHeadLine, "header line", &ResponseReader::headLine);
}

bool ResponseReader::headLine(std::string_view line) {
  if (first_line_) {
    // Cleared before parsing, so the lines that follow are taken as headers until an interim
    // answer sets it again.
    first_line_ = false;
    return statusLine(line);
  }
  if (line.empty()) return headEnd();
  if (++head_lines_ > kMaxHeadLines) {
    return fail("answer head over " + std::to_string(kMaxHeadLines) + " lines");
  }
  return headerLine(line);
}

bool ResponseReader::statusLine(std::string_view line) {
  // HTTP/1.x SP three digits, then SP and a reason phrase, or nothing.
  bool ok = line.size() >= 12 && line.starts_with("HTTP/1.") && line[7] >= '0' && line[7] <= '9' &&
            line[8] == ' ' && isDigits(line.substr(9, 3)) && (line.size() == 12 || line[12] == ' ');
  if (!ok) return fail("malformed status line " + quoted(line));
  // Each status line starts afresh, so headers of an interim answer do not leak into the final
  // one; the byte and line counts carry on.
  head_ = ResponseHead{};
  head_.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  head_.status_line = line;
  http10_ = line[7] == '0';
  // HTTP/1.0 closes unless the server says keep-alive, later versions stay open unless it says
  // close.
  keep_alive_ = !http10_;
  content_length_.reset();
  chunked_ = false;
  location_seen_ = encoding_seen_ = retry_after_seen_ = false;
  return true;
}

bool ResponseReader::headerLine(std::string_view line) {
  size_t colon = line.find(':');
  // Without a colon this is the whole line, which the check below refuses.
  std::string_view name = line.substr(0, colon);
  // A blank before the colon or a folded line is refused: readers disagree on what they mean.
  if (colon == std::string_view::npos || !IsToken(name)) {
    return fail("malformed header line " + quoted(line));
  }
  std::string_view value = trimBlanks(line.substr(colon + 1));
  if (base::EqualFold(name, "Content-Length")) {
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // Digits alone are accepted, so an empty value or a list such as "5, 5" fails, and a number
    // too big for 64 bits fails through ec. A repeated header passes if its number is the same.
    if (!isDigits(value) || ec != std::errc() || end != value.data() + value.size()) {
      return fail("invalid Content-Length " + quoted(value));
    }
    if (content_length_ && *content_length_ != length) return fail("conflicting Content-Length");
    content_length_ = length;
  } else if (base::EqualFold(name, "Transfer-Encoding")) {
    // Only chunked is asked for (no TE header goes out), and only once.
    if (chunked_ || !base::EqualFold(value, "chunked")) {
      return fail("unsupported Transfer-Encoding " + quoted(value));
    }
    chunked_ = true;
  } else if (base::EqualFold(name, "Connection")) {
    if (listHas(value, "close")) keep_alive_ = false;
    if (http10_ && listHas(value, "keep-alive")) keep_alive_ = true;
  } else if (base::EqualFold(name, "Location")) {
    // The first Location wins and later ones are ignored, as with the two headers below.
    if (!location_seen_) head_.location = std::string(value);
    location_seen_ = true;
  } else if (base::EqualFold(name, "Content-Encoding")) {
    if (!encoding_seen_) head_.content_encoding = base::ToLowerAscii(value);
    encoding_seen_ = true;
  } else if (base::EqualFold(name, "Retry-After")) {
    if (!retry_after_seen_) head_.retry_after = std::string(value);
    retry_after_seen_ = true;
  }
  return true;
}

bool ResponseReader::headEnd() {
  int status = head_.status;
  // Tested before the 1xx range, which would otherwise skip it as interim and wait for another
  // head.
  if (status == 101) return fail("unexpected protocol switch: " + quoted(head_.status_line));
  if (status >= 100 && status < 200) {
    first_line_ = true;  // an interim answer: the real one follows
    return true;
  }
  std::string().swap(line_);
  // The order decides: an answer without a body ignores its framing headers, and chunked goes
  // before Content-Length. With neither, the body runs to the close, which also rules out reuse of
  // the connection.
  if (no_body_ || status == 204 || status == 304) {
    phase_ = Phase::kDone;
  } else if (chunked_) {
    phase_ = Phase::kBody;
    body_ = Body::kChunkSize;
  } else if (content_length_) {
    remaining_ = *content_length_;
    // A zero length is done at once, since no body byte will come to trigger the change in Feed.
    phase_ = remaining_ == 0 ? Phase::kDone : Phase::kBody;
    body_ = Body::kLength;
  } else {
    phase_ = Phase::kBody;
    body_ = Body::kUntilClose;
    until_close_ = true;
  }
  return true;
}

bool ResponseReader::framingByte(char c) {
  // Counted over all trailer lines together, as each line alone is bound only by its own limit.
  if (body_ == Body::kTrailer && ++trailer_bytes_ > kMaxHeadBytes) {
    return fail("answer trailers over " + std::to_string(kMaxHeadBytes >> 10) + " KiB");
  }
  return lineByte(c, kMaxHeadLine, "chunk framing line", &ResponseReader::framingLine);
}

bool ResponseReader::framingLine(std::string_view line) {
  switch (body_) {
    case Body::kChunkSize: {
      // Extensions after ';' carry nothing the client uses.
      std::string_view size = trimBlanks(line.substr(0, line.find(';')));
      uint64_t n = 0;
      // The size is hexadecimal without a prefix: "1a;x=y" gives 26, while "0x1a" stops at the x
      // and is refused.
      auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
      if (size.empty() || ec != std::errc() || end != size.data() + size.size()) {
        return fail("malformed chunk size line " + quoted(line));
      }
      remaining_ = n;
      // A zero size is the last chunk: no data follows it, only trailers.
      body_ = n == 0 ? Body::kTrailer : Body::kChunkData;
      return true;
    }
    case Body::kChunkEnd:
      // The line end after a chunk's data arrives as an empty line; anything else means the size
      // and the data disagree.
      if (!line.empty()) return fail("malformed chunk end " + quoted(line));
      body_ = Body::kChunkSize;
      return true;
    case Body::kTrailer:
      // Trailer lines are dropped unparsed; the empty line ends the answer.
      if (line.empty()) {
        phase_ = Phase::kDone;
        std::string().swap(line_);
      }
      return true;
    default:
      return fail("internal: framing line outside chunked framing");
  }
}

}  // namespace tolvanic::sys
