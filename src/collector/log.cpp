#include <errno.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

#include "base/bounded_call.h"
#include "base/file.h"
#include "base/text.h"
#include "collector/collector_internal.h"

namespace tolvanic::collector {
namespace {

constexpr size_t kShownMatches = 5;
constexpr size_t kShownBytes = 200;

// Scans the block backwards for line feeds, counting `remaining` down; returns the offset just
// after the line feed that brings it to zero, or npos when the block holds too few.
size_t scanBack(std::string_view block, int64_t& remaining) {
  size_t end = block.size();
  while (end > 0) {
    const void* hit = ::memrchr(block.data(), '\n', end);
    if (hit == nullptr) return std::string_view::npos;
    end = static_cast<size_t>(static_cast<const char*>(hit) - block.data());
    if (--remaining == 0) return end + 1;
  }
  return std::string_view::npos;
}

// Returns the last `window` lines of a text already read whole.
std::string lastLines(std::string content, int64_t window) {
  size_t start = scanBack(content, window);
  if (start != std::string::npos) content.erase(0, start);
  return content;
}

// Reads the tail of a regular file backwards block by block, stopping at the line feed that
// opens the window or once `cap` bytes are in (the text then starts `cap` bytes before the
// end). Returns nullopt when the file turned out shorter than its size (it shrank, or it is a
// kernel file whose size is a guess), so the caller reads it as a stream instead.
std::optional<std::string> readTail(int fd, off_t size, int64_t window, size_t block_size,
                                    size_t cap, int& err) {
  std::vector<std::string> blocks;  // last block first
  int64_t remaining = window;
  off_t offset = size;
  size_t held = 0;
  size_t start = std::string::npos;  // within blocks.back()
  while (offset > 0 && held < cap && start == std::string::npos) {
    size_t n = std::min(static_cast<size_t>(std::min<off_t>(offset, block_size)), cap - held);
    // Small first, then doubling: a short window costs a short read, a long one few calls.
    block_size = std::min(block_size * 2, kLogMaxBlockSize);
    offset -= static_cast<off_t>(n);
    held += n;
    std::string& block = blocks.emplace_back(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, block.data() + got, n - got, offset + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        err = errno;
        return std::nullopt;
      }
      if (r == 0) return std::nullopt;
      got += static_cast<size_t>(r);
    }
    start = scanBack(block, remaining);
  }
  std::string text;
  text.reserve(held - (start == std::string::npos ? 0 : start));
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    std::string_view piece = *it;
    if (it == blocks.rbegin() && start != std::string::npos) piece.remove_prefix(start);
    text += piece;
    std::string().swap(*it);  // each block goes as soon as it is copied
  }
  return text;
}

// readLastLines on a helper thread, waited for within the bound: every step of it (the
// lookup, the open, the stat, each read) can block for ever on a hung mount.
base::Result<std::string> readLastLinesWithin(const std::string& path, int64_t window,
                                              std::chrono::milliseconds bound) {
  auto text = base::CallWithin<base::Result<std::string>>(
      "read " + path, bound, [path, window] { return readLastLines(path, window); });
  if (!text) return base::Fail("read " + path + ": timed out");
  return std::move(*text);
}

std::string joinShown(const std::deque<std::string_view>& matches) {
  std::string joined;
  for (std::string_view m : matches) {
    if (!joined.empty()) joined += "; ";
    joined += m;
  }
  if (joined.size() > kShownBytes) {
    joined.resize(kShownBytes);
    joined += "...";
  }
  return joined;
}

}  // namespace

base::Result<std::string> readLastLines(const std::string& path, int64_t window, size_t block_size,
                                        size_t cap) {
  // Non-blocking, so a FIFO without a writer cannot hold the check for ever.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return base::Fail(base::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    int err = 0;
    auto tail = readTail(fd.get(), st.st_size, window, block_size, cap, err);
    if (err != 0) return base::Fail(base::PathError("read", path, err));
    if (tail) return std::move(*tail);
    if (::lseek(fd.get(), 0, SEEK_SET) < 0) return base::Fail(base::PathError("seek", path, errno));
  }
  // A stream (a pipe, a device, a kernel file) is read from where it is, up to the cap. The
  // cap reached (an endless device) or a pipe with nothing more for now (its writer may hold
  // it open for ever) ends the read with what came.
  std::string content;
  const int err = base::ReadToEnd(fd.get(), content, cap);
  if (err != 0 && err != EFBIG && err != EAGAIN && err != EWOULDBLOCK) {
    return base::Fail(base::PathError("read", path, err));
  }
  return lastLines(std::move(content), window);
}

MonitorResult checkLog(const std::string& path, const std::string& pattern, int64_t window,
                       std::chrono::milliseconds bound) {
  std::string name = "log:" + path;
  int64_t lines_wanted = window > 0 ? window : 100;
  auto text = readLastLinesWithin(path, lines_wanted, bound);
  if (!text) {
    const std::string& why = text.error().message();
    return newResult(std::move(name), kStatusError, "cannot read: " + why, why);
  }
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (!re.ok()) {
    return newResult(std::move(name), kStatusError, "invalid pattern: " + re.error(), re.error());
  }
  size_t checked = 0;
  size_t matched = 0;
  std::deque<std::string_view> shown;
  for (std::string_view line : base::Split(*text, '\n')) {
    ++checked;
    if (!RE2::PartialMatch(line, re)) continue;
    ++matched;
    shown.push_back(line);
    if (shown.size() > kShownMatches) shown.pop_front();
  }
  if (matched > 0) {
    // Concatenated, not formatted: a log line may hold NUL bytes.
    return newResult(std::move(name), kStatusCritical,
                     std::to_string(matched) + " matches found: " + joinShown(shown));
  }
  return newResult(std::move(name), kStatusOK,
                   base::Sprintf("checked %zu lines, no matches for pattern", checked));
}

MonitorResult CheckLog(const std::string& path, const std::string& pattern, int64_t window) {
  return checkLog(path, pattern, window, kLogReadBound);
}

}  // namespace tolvanic::collector
