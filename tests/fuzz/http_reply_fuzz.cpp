// The HTTP answer reader, fed the input as a socket would deliver it: whole, one byte at a
// time, and in slices whose sizes follow from the input. Every way must reach the same outcome
// (head, body, end, error), take no byte past the answer, and hold every bound; a gzip body
// is then decoded within a cap.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "sys/inflate.h"
#include "sys/response_reader.h"

namespace {

using tolvanic::fuzz::Check;
using tolvanic::sys::ResponseReader;

constexpr size_t kDecodeCap = 1 << 20;

struct Outcome {
  ResponseReader::Phase phase;
  std::string error;
  int status;
  std::string status_line;
  std::string location;
  std::string encoding;
  std::string retry_after;
  std::string body;
  size_t used;
  bool reusable;

  bool operator==(const Outcome&) const = default;
};

// Returns the next slice size in [1, 64], from a small generator seeded by the input.
class Slicer {
 public:
  explicit Slicer(std::string_view input) {
    for (unsigned char c : input) state_ = (state_ ^ c) * 1099511628211ull;
  }
  size_t Next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return 1 + static_cast<size_t>(state_ >> 58);
  }

 private:
  uint64_t state_ = 14695981039346656037ull;
};

// Reads the input in slices of `slice()` bytes, then ends the stream.
template <class SliceSize>
Outcome read(std::string_view input, bool no_body, SliceSize slice) {
  ResponseReader reader(no_body);
  Outcome o{};
  size_t pos = 0;
  bool stopped = false;
  while (pos < input.size() && !stopped) {
    std::string_view piece = input.substr(pos, slice());
    while (!piece.empty()) {
      auto step = reader.Feed(piece);
      Check(step.used <= piece.size(), "took more than it was given");
      Check(step.body.size() <= step.used, "body past what was taken");
      if (!step.body.empty()) {
        Check(step.body.data() >= piece.data() &&
                  step.body.data() + step.body.size() <= piece.data() + step.used,
              "body outside the input");
      }
      o.body.append(step.body);
      piece.remove_prefix(step.used);
      pos += step.used;
      if (step.used == 0) {
        stopped = true;
        break;
      }
    }
  }
  auto phase = reader.phase();
  Check(!stopped || phase == ResponseReader::Phase::kDone || phase == ResponseReader::Phase::kFailed,
        "took nothing while still reading");
  reader.End();
  Check(reader.phase() == ResponseReader::Phase::kDone ||
            reader.phase() == ResponseReader::Phase::kFailed,
        "unfinished after the end");
  Check(reader.phase() != ResponseReader::Phase::kFailed || !reader.error().empty(),
        "failed without a reason");
  const auto& head = reader.head();
  o.phase = reader.phase();
  o.error = reader.error();
  o.status = head.status;
  o.status_line = head.status_line;
  o.location = head.location.value_or("");
  o.encoding = head.content_encoding;
  o.retry_after = head.retry_after;
  o.used = pos;
  o.reusable = reader.Reusable();
  Check(o.status_line.size() < tolvanic::sys::kMaxStatusLine, "status line past its bound");
  Check(o.location.size() < tolvanic::sys::kMaxHeadLine, "header past its bound");
  Check(!o.reusable || o.phase == ResponseReader::Phase::kDone, "reusable unfinished");
  return o;
}

void decode(const std::string& body) {
  tolvanic::sys::Inflater inflater;
  std::string out;
  Slicer slicer(body);
  for (size_t pos = 0; pos < body.size();) {
    size_t n = std::min(slicer.Next(), body.size() - pos);
    auto fitted = inflater.Feed(std::string_view(body).substr(pos, n), out, kDecodeCap);
    Check(out.size() <= kDecodeCap, "decoded past the cap");
    if (!fitted || !*fitted) return;
    pos += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = tolvanic::fuzz::AsText(data, size);
  for (bool no_body : {false, true}) {
    Outcome whole = read(input, no_body, [&] { return input.size(); });
    Outcome bytes = read(input, no_body, [] { return size_t{1}; });
    Slicer slicer(input);
    Outcome sliced = read(input, no_body, [&] { return slicer.Next(); });
    Check(whole == bytes, "one byte at a time reads differently");
    Check(whole == sliced, "slices read differently");
    if (!no_body && (whole.encoding == "gzip" || whole.encoding == "deflate")) decode(whole.body);
  }
  return 0;
}
