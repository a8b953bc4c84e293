#include "spool/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"
#include "spool/head.h"

namespace tolvanic::spool {
namespace {

constexpr std::string_view kTempPrefix = ".evidence-";
constexpr std::string_view kSuffix = ".json";
constexpr size_t kSeqDigits = 20;

std::string entryName(uint64_t seq) {
  char name[32];
  std::snprintf(name, sizeof name, "%020" PRIu64 ".json", seq);
  return name;
}

// Returns the sequence number of a kept message's file name, or 0 for any other name.
uint64_t parseSeq(std::string_view name) {
  if (name.size() != kSeqDigits + kSuffix.size() || !name.ends_with(kSuffix)) return 0;
  uint64_t seq = 0;
  for (char c : name.substr(0, kSeqDigits)) {
    if (c < '0' || c > '9') return 0;
    seq = seq * 10 + static_cast<uint64_t>(c - '0');
  }
  return seq;
}

// The head of a kept message is found within this many bytes: an identity of any length in use
// fits many times over.
constexpr size_t kHeadBytes = 4 << 10;

int64_t wallNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Refuses a directory that another user owns or may write: what it holds would be sent to the
// platform under the agent's identity.
base::Status checkGround(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::PathError("open", dir, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", dir, errno));
  if (st.st_uid != ::geteuid()) {
    return base::Fail(base::Sprintf("%s is owned by uid %u, not by the agent's user (uid %u)",
                                    dir.c_str(), static_cast<unsigned>(st.st_uid),
                                    static_cast<unsigned>(::geteuid())));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail(base::Sprintf("%s is writable by other users (mode %04o)", dir.c_str(),
                                    static_cast<unsigned>(st.st_mode & 07777)));
  }
  return {};
}

// Opens a kept message for reading: a regular file, never through a symlink, and never
// waiting on a FIFO.
base::Result<base::UniqueFd> openKept(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("not a regular file: " + path);
  return fd;
}

}  // namespace

base::Result<Spool> Spool::Open(std::string dir, int64_t max_bytes, Clock now) {
  if (auto made = base::MkdirAll(dir, 0700); !made) return base::Fail(std::move(made.error()));
  if (auto ground = checkGround(dir); !ground) return base::Fail(std::move(ground.error()));
  // Probed up front, so an agent that cannot keep evidence says so once at start instead of
  // at the first outage.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return base::Fail(base::PathError("access", dir, errno));
  }
  Spool spool(std::move(dir), max_bytes, now ? std::move(now) : Clock(wallNow));
  if (auto indexed = spool.index(); !indexed) return base::Fail(std::move(indexed.error()));
  return spool;
}

base::Status Spool::index() {
  base::UniqueDir d(::opendir(dir_.c_str()));
  if (!d) return base::Fail(base::PathError("open", dir_, errno));
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    std::string path = base::JoinPath(dir_, name);
    if (name.starts_with(kTempPrefix) && name.ends_with(".tmp")) {
      ::unlink(path.c_str());  // a write cut short by a crash; never renamed, never sent
      continue;
    }
    uint64_t seq = parseSeq(name);
    struct stat st {};
    // lstat: a symlink is skipped, whatever it points at.
    if (seq == 0 || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entries_.push_back({seq, static_cast<int64_t>(st.st_size), madeAt(path)});
  }
  std::sort(entries_.begin(), entries_.end(),
            [](const Kept& a, const Kept& b) { return a.seq < b.seq; });
  for (const auto& e : entries_) bytes_ += e.bytes;
  if (!entries_.empty()) next_seq_ = entries_.back().seq + 1;
  return {};
}

base::Result<Dropped> Spool::Keep(std::string_view message) {
  Dropped dropped;
  if (static_cast<int64_t>(message.size()) > max_bytes_) {
    dropped.over_size = 1;  // kept, it would push out every other message and then itself
    return dropped;
  }
  const uint64_t seq = next_seq_++;
  auto written = base::ReplaceFile(pathOf(seq), message,
                                   {.temp_prefix = kTempPrefix, .mode = 0600, .sync = true});
  if (!written) return base::Fail(std::move(written.error()));
  entries_.push_back(
      {seq, static_cast<int64_t>(message.size()), TimestampOf(message).value_or(now_())});
  bytes_ += static_cast<int64_t>(message.size());
  while (bytes_ > max_bytes_ && entries_.size() > 1) {
    dropFront();
    ++dropped.over_size;
  }
  dropped.too_old = DropExpired();
  return dropped;
}

size_t Spool::DropExpired() {
  const int64_t oldest_allowed = now_() - kMaxAge.count();
  // Every message is looked at, not only the front: after a clock step, a later message may
  // carry an earlier timestamp. One stamped in the future is young, never expired early.
  const size_t before = entries_.size();
  std::erase_if(entries_, [&](const Kept& k) {
    if (k.made >= oldest_allowed) return false;
    ::unlink(pathOf(k.seq).c_str());
    bytes_ -= k.bytes;
    return true;
  });
  return before - entries_.size();
}

std::vector<Entry> Spool::Oldest(size_t n) const {
  n = std::min(n, entries_.size());
  std::vector<Entry> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Kept& k = entries_[i];
    out.push_back({k.seq, pathOf(k.seq), k.bytes, k.made});
  }
  return out;
}

int64_t Spool::madeAt(const std::string& path) const {
  auto fd = openKept(path);
  std::string head;
  if (fd) (void)base::ReadToEnd(fd->get(), head, kHeadBytes);
  // A message without the head (damaged, or not ours) counts as made when it was found.
  return TimestampOf(head).value_or(now_());
}

base::Result<std::string> Spool::Read(const Entry& entry) const {
  auto fd = openKept(entry.path);
  if (!fd) return base::Fail(std::move(fd.error()));
  std::string text;
  // No message the spool keeps is larger than its bound; a larger file is not one of them.
  const size_t cap = static_cast<size_t>(std::max<int64_t>(max_bytes_, 0));
  if (int e = base::ReadToEnd(fd->get(), text, cap); e == EFBIG) {
    return base::Fail(base::Sprintf("larger than the spool's %zu bytes", cap));
  } else if (e != 0) {
    return base::Fail(base::PathError("read", entry.path, e));
  }
  // Our own writer made it: one compact object. Anything else is a torn or damaged file.
  const bool whole = !text.empty() && text.front() == '{' && nlohmann::json::accept(text);
  if (!whole) return base::Fail("not a whole message (" + std::to_string(text.size()) + " bytes)");
  return text;
}

void Spool::Remove(const Entry& entry) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Kept& k) { return k.seq == entry.seq; });
  if (it == entries_.end()) return;
  ::unlink(pathOf(it->seq).c_str());
  bytes_ -= it->bytes;
  entries_.erase(it);
}

void Spool::dropFront() {
  ::unlink(pathOf(entries_.front().seq).c_str());
  bytes_ -= entries_.front().bytes;
  entries_.pop_front();
}

std::string Spool::pathOf(uint64_t seq) const { return base::JoinPath(dir_, entryName(seq)); }

}  // namespace tolvanic::spool
