#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include "base/file.h"
#include "base/number.h"
#include "base/text.h"
#include "collector/collector_internal.h"
#include "sys/runner.h"

namespace tolvanic::collector {
namespace {

// A command line is read up to this many bytes: far past any pattern's reach in practice, and
// a process with megabytes of arguments cannot make each scan copy them all.
constexpr size_t kCmdlineCap = 128 << 10;
// Most command lines fit the first read; a longer one doubles the buffer up to the cap.
constexpr size_t kFirstRead = 4 << 10;
constexpr size_t kStatCap = 4 << 10;

// Reads at most `cap` bytes of the file under the /proc descriptor into `out`; false when it
// cannot be opened (the process has gone) or read. A process's /proc file gives in one read
// all it has up to the size asked, so a short read is its end.
bool readProcFile(int proc_fd, const char* rel, size_t cap, std::string& out) {
  base::UniqueFd fd(::openat(proc_fd, rel, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  size_t got = 0;
  size_t want = std::min(kFirstRead, cap);
  for (;;) {
    out.resize(want);
    ssize_t n = ::read(fd.get(), out.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    got += static_cast<size_t>(n);
    if (got < want || want == cap) break;
    want = std::min(want * 2, cap);
  }
  out.resize(got);
  return true;
}

// The fields of /proc/PID/stat the scan needs. comm sits in parentheses and may itself hold
// blanks and parentheses, so the fields after it are found from the last ')'.
struct Stat {
  std::string_view comm;
  char state = '?';
  pid_t pgid = 0;
};

std::optional<Stat> parseStat(std::string_view text) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 4 > text.size()) {
    return std::nullopt;
  }
  Stat stat{.comm = text.substr(open + 1, close - open - 1), .state = text[close + 2]};
  // After ") S ": the parent, then the process group.
  std::string_view rest = text.substr(close + 4);
  size_t after_parent = rest.find(' ');
  if (after_parent == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(after_parent + 1);
  stat.pgid = base::ParseDecimal<pid_t>(rest.substr(0, rest.find(' '))).value_or(0);
  return stat;
}

// Turns the bytes from `from` on into what pgrep -f in a UTF-8 locale matches: NULs (the
// separators of the arguments) and line feeds into blanks, other ASCII control bytes into
// '?', and leaves everything else, UTF-8 included, as it is.
void maskControls(std::string& text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\0' || byte == '\n') {
      text[i] = ' ';
    } else if (byte < 0x20 || byte == 0x7f) {
      text[i] = '?';
    }
  }
}

// One pass over /proc, with the buffers reused from process to process.
class ProcScan {
 public:
  explicit ProcScan(int proc_fd) : proc_fd_(proc_fd) {}

  // Returns the text pgrep -f matches for the process: its command line, or for an empty
  // one (kernel threads, zombies) "[comm]", with " <defunct>" for a zombie. nullptr when the
  // process has gone.
  const std::string* matchText(pid_t pid) {
    if (!read(pid, "cmdline", kCmdlineCap, text_)) return nullptr;
    size_t end = text_.find_last_not_of('\0');
    if (end != std::string::npos) {
      text_.resize(end + 1);
      maskControls(text_, 0);
      return &text_;
    }
    auto stat = this->stat(pid);
    if (!stat) return nullptr;
    text_ = "[";
    text_ += stat->comm;
    maskControls(text_, 1);
    text_ += "]";
    if (stat->state == 'Z') text_ += " <defunct>";
    return &text_;
  }

  // Returns the process's group, 0 when the process has gone.
  pid_t group(pid_t pid) {
    auto stat = this->stat(pid);
    return stat ? stat->pgid : 0;
  }

 private:
  bool read(pid_t pid, std::string_view file, size_t cap, std::string& out) {
    char rel[32];
    auto [end, ec] = std::to_chars(rel, rel + sizeof rel - file.size() - 2, pid);
    if (ec != std::errc()) return false;
    *end++ = '/';
    end = std::copy(file.begin(), file.end(), end);
    *end = '\0';
    return readProcFile(proc_fd_, rel, cap, out);
  }

  // The view into the stat text lives until the next read of a stat.
  std::optional<Stat> stat(pid_t pid) {
    if (!read(pid, "stat", kStatCap, stat_)) return std::nullopt;
    return parseStat(stat_);
  }

  int proc_fd_;
  std::string text_;
  std::string stat_;
};

}  // namespace

base::Result<std::unique_ptr<RE2>> compileProcessPattern(const std::string& pattern) {
  // POSIX syntax with leftmost-longest matching, as an extended expression reads, but
  // matched in time linear in the text whatever the pattern: a pattern that backtracks
  // cannot hold a run. Back-references, which need backtracking, do not compile.
  RE2::Options options;
  options.set_posix_syntax(true);
  options.set_longest_match(true);
  // \w \s \b as GNU extended expressions have them; \d as users mean it.
  options.set_perl_classes(true);
  options.set_word_boundary(true);
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) {
    return base::Fail("invalid pattern " + base::Quote(pattern) + ": " + re->error());
  }
  return re;
}

int64_t countProcesses(const RE2& re, const ProcessExclusion& exclude, const std::string& proc) {
  base::UniqueDir dir(::opendir(proc.c_str()));
  if (!dir) return 0;
  ProcScan scan(::dirfd(dir.get()));
  int64_t count = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    pid_t pid = base::ParseDecimal<pid_t>(entry->d_name).value_or(0);
    if (pid <= 0 || pid == exclude.self) continue;
    const std::string* text = scan.matchText(pid);
    if (text == nullptr || !RE2::PartialMatch(*text, re)) continue;
    if (exclude.own_group && exclude.own_group(scan.group(pid))) continue;
    ++count;
  }
  return count;
}

MonitorResult CheckProcess(const std::string& pattern, int64_t min_count) {
  std::string name = "process:" + pattern;
  auto re = compileProcessPattern(pattern);
  if (!re) {
    return newResult(std::move(name), kStatusError, "invalid pattern", re.error().message());
  }
  // The agent and the commands it runs are left out: a service check's "systemctl is-active
  // nginx" must not count as nginx running. Other children of the agent count: as the first
  // process of a container it is the parent of every orphan there.
  int64_t count = countProcesses(**re, {.self = ::getpid(), .own_group = sys::IsCommandGroup});
  int64_t want = min_count < 1 ? 1 : min_count;
  std::string value = base::Sprintf("%lld running (min: %lld)", (long long)count, (long long)want);
  if (count < want) {
    return newResult(
        std::move(name), kStatusCritical, std::move(value),
        base::Sprintf("expected >= %lld, found %lld", (long long)want, (long long)count));
  }
  return newResult(std::move(name), kStatusOK, std::move(value));
}

}  // namespace tolvanic::collector
