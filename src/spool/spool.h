// spool: evidence messages that could not be delivered, one file per message in a directory
// of their own, named by a sequence number so that listing order is the order they were made.
// Bounded in bytes and in age: the oldest go first. Used by one thread (the reporter's).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvanic::spool {

// What the spool may hold by default: 16 MiB of messages, none older than a day.
inline constexpr int64_t kDefaultMaxBytes = 16 << 20;
inline constexpr std::chrono::seconds kMaxAge = std::chrono::hours(24);
// Kept messages a cycle sends before its own: a fleet coming back at once drains its
// backlogs at a bounded rate instead of flooding the platform. An agent sends about three
// messages a report interval (two heartbeats and its evidence); three kept ones more hold a
// recovering fleet to about twice its steady request rate, which leaves room below three times
// for the seconds in which chance bunches requests, and still drain a backlog three times as
// fast as it ages, so nothing kept expires for want of a turn.
inline constexpr size_t kReplayPerCycle = 3;

// One kept message on disk.
struct Entry {
  uint64_t seq = 0;
  std::string path;
  int64_t bytes = 0;
  int64_t made = 0;  // seconds since the epoch: the message's own timestamp
};

// Messages dropped by a bound, and why.
struct Dropped {
  size_t over_size = 0;
  size_t too_old = 0;
  size_t count() const { return over_size + too_old; }
};

using Clock = std::function<int64_t()>;  // seconds since the epoch

class Spool {
 public:
  // Opens the spool in `dir` (created with missing parents, mode 0700), indexes the kept
  // messages (regular files only; a symlink is skipped) and removes temporary files a crash
  // left behind. Fails when the directory cannot be created, listed or written, e.g. "mkdir
  // /var/lib/x: permission denied", is a symlink, or is owned by another user or writable by
  // one ("/x is writable by other users (mode 0777)").
  [[nodiscard]] static base::Result<Spool> Open(std::string dir,
                                                int64_t max_bytes = kDefaultMaxBytes,
                                                Clock now = nullptr);

  // Keeps the message as the newest (written atomically, mode 0600), then applies the bounds;
  // a message larger than the whole bound is not kept. Returns what the bounds dropped, or the
  // write error.
  [[nodiscard]] base::Result<Dropped> Keep(std::string_view message);

  // Drops messages older than the age bound by their own timestamp (a message without one
  // counts from when the spool found it); returns how many went. A message stamped in the
  // future stays.
  size_t DropExpired();

  // Returns the oldest kept messages, at most n, oldest first.
  std::vector<Entry> Oldest(size_t n) const;

  // Returns the message's bytes, or an error when the file is gone, unreadable, not a regular
  // file (opened without following a symlink), larger than the bound or not one whole JSON
  // object (a torn write).
  [[nodiscard]] base::Result<std::string> Read(const Entry& entry) const;

  // Removes the message (once delivered, refused or found torn).
  void Remove(const Entry& entry);

  size_t Count() const { return entries_.size(); }
  int64_t Bytes() const { return bytes_; }
  int64_t MaxBytes() const { return max_bytes_; }
  const std::string& dir() const { return dir_; }

 private:
  Spool(std::string dir, int64_t max_bytes, Clock now)
      : dir_(std::move(dir)), max_bytes_(max_bytes), now_(std::move(now)) {}
  base::Status index();
  void dropFront();
  int64_t madeAt(const std::string& path) const;
  std::string pathOf(uint64_t seq) const;

  // What the index holds per message: no path, so a spool of tens of thousands of small
  // messages costs a few hundred KiB of memory, not megabytes.
  struct Kept {
    uint64_t seq;
    int64_t bytes;
    int64_t made;
  };

  std::string dir_;
  int64_t max_bytes_;
  Clock now_;
  std::deque<Kept> entries_;  // oldest first
  int64_t bytes_ = 0;
  uint64_t next_seq_ = 1;
};

}  // namespace tolvanic::spool
