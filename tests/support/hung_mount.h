// A hung FUSE file system mounted for one test (tests/support/hung_fs): /ok.log answers,
// while a lookup of /hang-stat.log, an open of /hang-open.log, a read of /hang-read.log and
// statfs anywhere on it never return.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tolvanic::testing {

class HungMount {
 public:
  // Mounts the file system in a new temporary directory; ok() tells whether that worked
  // here (FUSE needs /dev/fuse and the right to mount) and why() why not.
  HungMount();
  // Aborts the file system and detaches the mount.
  ~HungMount();
  HungMount(const HungMount&) = delete;
  HungMount& operator=(const HungMount&) = delete;

  bool ok() const { return server_ > 0; }
  const std::string& why() const { return why_; }
  // Returns the mount point + "/" + name.
  std::string Path(std::string_view name) const;
  // Kills the file system's server: every call stuck on the mount fails at once, and later
  // ones fail with "transport endpoint is not connected".
  void Abort();

 private:
  std::string dir_;
  std::string why_;
  pid_t server_ = -1;
};

}  // namespace tolvanic::testing
