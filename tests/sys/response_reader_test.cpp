/*
 * Drives ResponseReader, an incremental HTTP/1 answer parser, through feed(), which hands it the
 * input in slices, gathers the body pieces and records the final state in a Read. The tables run
 * the same input whole and in tiny slices, since the result must not depend on where the network
 * splits the bytes. They cover how the end of a body is found, which headers are kept, which
 * answers are refused, and the size bounds. One test calls the reader directly, to see where a
 * single Feed stops.
 */
#include "sys/response_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvanic::sys {
namespace {

using Phase = ResponseReader::Phase;

struct Read {
  Phase phase;
  std::string error;
  int status = 0;
  std::string body;
  // Total bytes the reader took over all calls; what remains of the input belongs to whatever
  // follows the answer.
  size_t used = 0;
  bool reusable = false;
  ResponseHead head;
};

// Feeds the input in slices of `slice` bytes as long as the reader takes them, then ends the
// stream when `end` says so.
Read feed(std::string_view input, size_t slice, bool no_body = false, bool end = true) {
  ResponseReader reader(no_body);
  Read r;
  while (r.used < input.size()) {
    auto step = reader.Feed(input.substr(r.used, slice));
    // A reader that is done or has failed takes nothing more. Without this break the loop would
    // offer it the same bytes for ever.
    if (step.used == 0) break;
    r.body.append(step.body);
    r.used += step.used;
  }
  // Needed for an answer with neither a length nor chunks, whose body is complete only when the
  // stream ends. On an answer that is already done or failed, it must leave the phase and the
  // error as they are.
  if (end) reader.End();
  r.phase = reader.phase();
  r.error = reader.error();
  r.status = reader.head().status;
  r.reusable = reader.Reusable();
  r.head = reader.head();
  return r;
}

// Builds n header lines with distinct names and values of the given length. With a length of 4000,
// a line takes 4007 bytes, or 4008 once the index has two digits, so 16 lines stay under 64 KiB
// and the 17th crosses it.
std::string lines(int n, size_t length) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": " + std::string(length, 'v') + "\r\n";
  return out;
}

TEST(ResponseReader, ReadsEveryFramingWhateverTheSlices) {
  struct Case {
    std::string_view name;
    std::string input;
    bool no_body;
    int status;
    std::string body;
    size_t left;  // bytes past the answer, not taken
    bool reusable;
  };
  // Head of a chunked answer. Chunk sizes are hexadecimal, so the "A" in the second case announces
  // the ten bytes "0123456789".
  const std::string te = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokNEXT", false, 200, "ok", 4, true},
      {"chunked with extensions and trailers",
       te + "2;name=v\r\nok\r\nA\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\nNEXT", false, 200,
       "ok0123456789", 4, true},
      {"until the close", "HTTP/1.1 200 OK\r\n\r\nall of it", false, 200, "all of it", 0, false},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx",
       false, 201, "x", 0, true},
      {"a HEAD answer has no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, 200, "",
       0, true},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\nNEXT", false, 204, "", 4, true},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false, 304, "",
       0, true},
      {"line feeds alone", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, 200, "ok", 0, true},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, 200, "", 0, true},
      {"the server closes", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       false, 200, "ok", 0, false},
      {"HTTP/1.0 closes unless asked",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", 0, false},
      {"HTTP/1.0 kept alive",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok",
       0, true},
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
       false, 200, "ok", 0, true},
      {"chunked wins over a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       false, 200, "x", 0, true},
  };
  for (const Case& c : cases) {
    // One-byte slices split every CRLF, chunk size and header name; three-byte slices also put the
    // end of one element and the start of the next into the same call.
    for (size_t slice : {c.input.size(), size_t{1}, size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", slices of " + std::to_string(slice));
      Read r = feed(c.input, slice, c.no_body);
      EXPECT_EQ(r.phase, Phase::kDone) << r.error;
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      // The reader must stop exactly at the end of the answer: with "okNEXT" and a length of 2,
      // the four bytes of "NEXT" stay untaken.
      EXPECT_EQ(c.input.size() - r.used, c.left);
      // A body that runs until the close is done but leaves no connection to use again, so kDone
      // alone doesn't imply reusable.
      EXPECT_EQ(r.reusable, c.reusable);
    }
  }
}

TEST(ResponseReader, KeepsTheHeadersTheClientActsOn) {
  Read r = feed(
      "HTTP/1.1 307 Temporary Redirect\r\nlocation:  /next?a=1 \r\nLocation: /second\r\n"
      "Retry-After: \t120\r\nContent-Encoding: GZIP\r\nContent-Length: 0\r\n\r\n",
      5);
  ASSERT_EQ(r.phase, Phase::kDone) << r.error;
  EXPECT_EQ(r.head.status_line, "HTTP/1.1 307 Temporary Redirect");
  // Header names match in any case, and the blanks around a value are dropped.
  EXPECT_EQ(r.head.location, "/next?a=1");  // the first one
  EXPECT_EQ(r.head.retry_after, "120");
  // Lowercased by the reader, so a caller can compare it with "gzip" directly.
  EXPECT_EQ(r.head.content_encoding, "gzip");
  // A header that never came is nullopt, distinct from one with an empty value.
  EXPECT_EQ(feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 64).head.location, std::nullopt);
}

TEST(ResponseReader, ReturnsRightAfterTheFinalHead) {
  ResponseReader reader;
  std::string input = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
  auto step = reader.Feed(input);
  // One call skips the interim 100 and goes on to the final head, but stops there even though the
  // body is already at hand. The caller can thus look at the status and headers before it takes
  // any body byte.
  EXPECT_EQ(step.used, input.size() - 4);
  EXPECT_EQ(step.body, "");
  EXPECT_EQ(reader.phase(), Phase::kBody);
  EXPECT_EQ(reader.head().status, 200);
}

TEST(ResponseReader, RefusesMalformedAndUnfinishedAnswers) {
  const std::string te = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string input;
    std::string error;
  };
  // The two numeric overflows are past an unsigned 64-bit value: the chunk size, a 1 followed by
  // sixteen hex zeros, is exactly 2^64, one more than fits. In the overlong chunk, "x" uses up the
  // announced size of 1, so the rest of the line, "y", stands where an empty line must be.
  const Case cases[] = {
      {"nothing", "", "empty reply from server"},
      {"a head cut short", "HTTP/1.1 200 OK\r\nContent-Le",
       "connection closed before the answer was complete"},
      {"a body cut short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "connection closed before the answer was complete"},
      {"a chunked body cut short", te + "a\r\nabc", "connection closed before the answer was complete"},
      {"chunked without its last chunk", te + "1\r\nx\r\n",
       "connection closed before the answer was complete"},
      {"another protocol", "HTTP/2 200\r\n\r\n", "malformed status line \"HTTP/2 200\""},
      {"a short status", "HTTP/1.1 20 OK\r\n\r\n", "malformed status line \"HTTP/1.1 20 OK\""},
      {"a status with letters", "HTTP/1.1 2x0 OK\r\n\r\n",
       "malformed status line \"HTTP/1.1 2x0 OK\""},
      {"no colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n", "malformed header line \"Broken\""},
      {"a blank before the colon", "HTTP/1.1 200 OK\r\nX-A : 1\r\n\r\n",
       "malformed header line \"X-A : 1\""},
      {"a folded line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\n\r\n", "malformed header line \" 2\""},
      {"a length that is not a number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "invalid Content-Length \"-1\""},
      {"a length past 64 bits",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "invalid Content-Length \"99999999999999999999\""},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "conflicting Content-Length"},
      {"a transfer coding not asked for", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "unsupported Transfer-Encoding \"gzip, chunked\""},
      {"a chunk size that is not hex", te + "zz\r\n", "malformed chunk size line \"zz\""},
      {"a chunk size past 64 bits", te + "10000000000000000\r\n",
       "malformed chunk size line \"10000000000000000\""},
      {"a chunk longer than its size", te + "1\r\nxy\r\n", "malformed chunk end \"y\""},
      {"a protocol switch", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
       "unexpected protocol switch: \"HTTP/1.1 101 Switching Protocols\""},
  };
  for (const Case& c : cases) {
    // substr clamps the count, so one more than the size still passes the whole input in one call,
    // and the slice is not zero even for the empty input.
    for (size_t slice : {c.input.size() + 1, size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + ", slices of " + std::to_string(slice));
      Read r = feed(c.input, slice);
      EXPECT_EQ(r.phase, Phase::kFailed);
      // feed() ends the stream after a failure too, so this also checks that End doesn't replace
      // the first error with the one about a closed connection.
      EXPECT_EQ(r.error, c.error);
      EXPECT_FALSE(r.reusable);
    }
  }
}

// Each bound is met exactly without failing and crossed by one byte (or line) with an error
// naming it; the stream is never waited on to the end.
TEST(ResponseReader, HoldsEveryBound) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string end = "Content-Length: 0\r\n\r\n";
  const std::string te = ok + "Transfer-Encoding: chunked\r\n\r\n";
  // Each interim answer is only 25 bytes, far below the bound. The failure therefore shows that
  // head bytes are counted across interim answers and not afresh for each one.
  std::string continues;
  while (continues.size() <= kMaxHeadBytes) continues += "HTTP/1.1 100 Continue\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string input;
    std::string error;  // empty: the answer is read
  };
  // Line bounds include the line ending: "HTTP/1.1 200 " is 13 bytes, so 1009 more and the CRLF
  // make 1024, and "X: " with 8187 bytes and the CRLF makes 8192. The line count takes in header
  // lines only: 99 from lines() plus Content-Length is 100, with the status line and the blank
  // line left out.
  const Case cases[] = {
      {"a status line at its bound", "HTTP/1.1 200 " + std::string(1024 - 15, 'r') + "\r\n" + end,
       ""},
      {"a status line past it", "HTTP/1.1 200 " + std::string(1024 - 14, 'r') + "\r\n" + end,
       "status line longer than 1024 bytes"},
      {"a header line at its bound", ok + "X: " + std::string(8192 - 5, 'h') + "\r\n" + end, ""},
      {"a header line past it", ok + "X: " + std::string(8192 - 4, 'h') + "\r\n" + end,
       "header line longer than 8192 bytes"},
      {"100 header lines", ok + lines(99, 1) + end, ""},
      {"101 header lines", ok + lines(100, 1) + end, "answer head over 100 lines"},
      {"a head of 64 KiB in long lines", ok + lines(17, 4000) + end, "answer head over 64 KiB"},
      {"endless interim answers", continues, "answer head over 64 KiB"},
      {"a chunk size line past its bound", te + std::string(8192, '0') + "1\r\nx\r\n0\r\n\r\n",
       "chunk framing line longer than 8192 bytes"},
      {"trailers past 64 KiB", te + "0\r\n" + lines(20, 4000) + "\r\n",
       "answer trailers over 64 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the stream left open, a failure can come only from the bytes fed. Slices of 4096 also
    // make the longest lines span several calls, so a bound has to hold for a line gathered piece
    // by piece.
    Read r = feed(c.input, 4096, false, /*end=*/false);
    if (c.error.empty()) {
      EXPECT_EQ(r.phase, Phase::kDone) << r.error;
    } else {
      EXPECT_EQ(r.phase, Phase::kFailed);
      EXPECT_EQ(r.error, c.error);
    }
  }
}

}  // namespace
}  // namespace tolvanic::sys
