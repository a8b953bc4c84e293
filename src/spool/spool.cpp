#include "spool/spool.h"

#include <dirent.h>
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

int64_t wallNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

base::Result<Spool> Spool::Open(std::string dir, int64_t max_bytes, Clock now) {
  if (auto made = base::MkdirAll(dir, 0700); !made) return base::Fail(std::move(made.error()));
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
    if (seq == 0 || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entries_.push_back({seq, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)});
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
  entries_.push_back({seq, static_cast<int64_t>(message.size()), now_()});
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
  size_t n = 0;
  while (!entries_.empty() && entries_.front().made < oldest_allowed) {
    dropFront();
    ++n;
  }
  return n;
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

base::Result<std::string> Spool::Read(const Entry& entry) const {
  auto text = base::ReadFile(entry.path);
  if (!text) return text;
  // Our own writer made it: one compact object. Anything else is a torn or damaged file.
  const bool whole = !text->empty() && text->front() == '{' && nlohmann::json::accept(*text);
  if (!whole) return base::Fail("not a whole message (" + std::to_string(text->size()) + " bytes)");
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
