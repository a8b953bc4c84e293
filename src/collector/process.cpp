#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_map>

#include "base/file.h"
#include "base/number.h"
#include "base/text.h"
#include "collector/collector_internal.h"

namespace tolvanic::collector {
namespace {

// Reads at most `cap` bytes of the file under the /proc descriptor into `out`; false when it
// cannot be opened (the process has gone) or read. A longer file keeps its first `cap` bytes.
bool readProcFile(int proc_fd, const std::string& rel, size_t cap, std::string& out) {
  out.clear();
  base::UniqueFd fd(::openat(proc_fd, rel.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  int err = base::ReadToEnd(fd.get(), out, cap);
  return err == 0 || err == EFBIG;
}

// The fields of /proc/PID/stat the scan needs. comm sits in parentheses and may itself hold
// blanks and parentheses, so the fields after it are found from the last ')'.
struct Stat {
  std::string comm;
  char state = '?';
  pid_t ppid = 0;
};

std::optional<Stat> parseStat(std::string_view text) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 4 > text.size()) {
    return std::nullopt;
  }
  Stat stat{.comm = std::string(text.substr(open + 1, close - open - 1)), .state = text[close + 2]};
  std::string_view ppid = text.substr(close + 4);  // after ") S "
  stat.ppid = base::ParseDecimal<pid_t>(ppid.substr(0, ppid.find(' '))).value_or(0);
  return stat;
}

// One pass over /proc: the command lines, and the parents of what matched, read on demand.
class ProcScan {
 public:
  explicit ProcScan(int proc_fd) : proc_fd_(proc_fd) {}

  // Returns the text pgrep -f (in the C locale) matches for the process: the command line
  // with its NULs and line feeds as blanks and other unprintable bytes masked, or for an
  // empty command line (kernel threads, zombies) "[comm]", with " <defunct>" for a zombie.
  // nullopt when the process has gone.
  std::optional<std::string> matchText(pid_t pid) {
    if (!readProcFile(proc_fd_, base::Sprintf("%d/cmdline", pid), kCmdlineCap, buf_)) {
      return std::nullopt;
    }
    while (!buf_.empty() && buf_.back() == '\0') buf_.pop_back();
    if (!buf_.empty()) return printable(buf_);
    auto stat = this->stat(pid);
    if (!stat) return std::nullopt;
    // Appended in place: GCC 12 at -O3 mistakes `"[" + std::string` for an overlapping copy.
    std::string text = "[";
    text += printable(stat->comm);
    text += ']';
    if (stat->state == 'Z') text += " <defunct>";
    return text;
  }

  // Returns whether the process is `root` or descends from it. The parent chain is read from
  // /proc as needed and remembered for the rest of the scan.
  bool inTree(pid_t pid, pid_t root) {
    for (int depth = 0; pid > 0 && depth < kMaxDepth; ++depth) {
      if (pid == root) return true;
      auto known = parents_.find(pid);
      if (known == parents_.end()) {
        auto stat = this->stat(pid);
        known = parents_.emplace(pid, stat ? stat->ppid : 0).first;
      }
      pid = known->second;
    }
    return false;
  }

 private:
  // A command line is read up to this many bytes: far past any pattern's reach in practice,
  // and a process with megabytes of arguments cannot make each scan copy them all.
  static constexpr size_t kCmdlineCap = 128 << 10;
  static constexpr size_t kStatCap = 4 << 10;
  // Parent chains are far shorter; this only stops a loop the reads could form as pids are reused.
  static constexpr int kMaxDepth = 4096;

  static std::string printable(std::string_view raw) {
    std::string text(raw);
    for (char& c : text) {
      auto byte = static_cast<unsigned char>(c);
      if (byte == '\0' || byte == '\n') {
        c = ' ';
      } else if (byte < 0x20 || byte == 0x7f) {
        c = '.';
      } else if (byte >= 0x80) {
        c = '?';
      }
    }
    return text;
  }

  std::optional<Stat> stat(pid_t pid) {
    std::string text;
    if (!readProcFile(proc_fd_, base::Sprintf("%d/stat", pid), kStatCap, text)) return std::nullopt;
    return parseStat(text);
  }

  int proc_fd_;
  std::string buf_;
  std::unordered_map<pid_t, pid_t> parents_;
};

// Owns a compiled pattern.
class Regex {
 public:
  explicit Regex(const std::string& pattern)
      : ok_(::regcomp(&re_, pattern.c_str(), REG_EXTENDED | REG_NOSUB) == 0) {}
  ~Regex() {
    if (ok_) ::regfree(&re_);
  }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  bool ok() const { return ok_; }
  bool matches(const std::string& text) const {
    return ::regexec(&re_, text.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  regex_t re_;
  bool ok_;
};

}  // namespace

int64_t countProcesses(const std::string& pattern, pid_t exclude_tree) {
  Regex re(pattern);
  if (!re.ok()) return 0;  // pgrep refuses the pattern and prints no count
  base::UniqueDir dir(::opendir("/proc"));
  if (!dir) return 0;
  ProcScan scan(::dirfd(dir.get()));
  int64_t count = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    pid_t pid = base::ParseDecimal<pid_t>(entry->d_name).value_or(0);
    if (pid <= 0) continue;
    auto text = scan.matchText(pid);
    if (!text || !re.matches(*text)) continue;
    if (exclude_tree > 0 && scan.inTree(pid, exclude_tree)) continue;
    ++count;
  }
  return count;
}

MonitorResult CheckProcess(const std::string& pattern, int64_t min_count) {
  // The agent and the commands it runs are left out: a service check's "systemctl is-active
  // nginx" must not count as nginx running.
  int64_t count = countProcesses(pattern, ::getpid());
  int64_t want = min_count < 1 ? 1 : min_count;
  std::string value = base::Sprintf("%lld running (min: %lld)", (long long)count, (long long)want);
  if (count < want) {
    return newResult(
        "process:" + pattern, kStatusCritical, std::move(value),
        base::Sprintf("expected >= %lld, found %lld", (long long)want, (long long)count));
  }
  return newResult("process:" + pattern, kStatusOK, std::move(value));
}

}  // namespace tolvanic::collector
