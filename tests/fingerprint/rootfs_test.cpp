#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fingerprint/rootfs_internal.h"
#include "support/path_stubs.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::fingerprint {
namespace {

using testing::PathStubs;
using testing::TempDir;

std::string messageOf(const base::Result<std::string>& r) {
  return r ? "value " + *r : r.error().message();
}

TEST(RootDevice, TakesTheLastRootLine) {
  struct Case {
    std::string name;
    std::string mounts;
    std::string want;  // the device, or the error message
  };
  const std::vector<Case> cases = {
      {"rootfs then the real device",
       "rootfs / rootfs rw 0 0\n/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n",
       "value /dev/sda1"},
      {"short and blank lines are ignored", "\nnone\n  overlay   /  overlay rw 0 0",
       "value overlay"},
      {"a mount below / is not the root", "/dev/sdb1 /home ext4 rw 0 0\n",
       "root mount not found in /proc/mounts"},
      {"a line of exactly 65535 bytes is read",
       "/dev/sda1 / ext4 " + std::string(65535 - 17, 'o') + "\n", "value /dev/sda1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    tree.WriteFile("proc/mounts", c.mounts);
    EXPECT_EQ(messageOf(rootDevice(sys::HostRoot(tree.path()))), c.want);
  }
}

TEST(RootDevice, FailsOnAnOverlongLineOrAMissingFile) {
  TempDir tree;
  sys::HostRoot root(tree.path());
  EXPECT_EQ(messageOf(rootDevice(root)),
            "open " + tree.Path("proc/mounts") + ": no such file or directory");
  // The root line came first, but the reading ends with an error all the same.
  tree.WriteFile("proc/mounts", "/dev/sda1 / ext4 rw 0 0\n" + std::string(65536, 'x') + "\n");
  EXPECT_FALSE(rootDevice(root).has_value());
}

class DevTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.WriteFile("dev/dm-0", "");
    tree_.WriteFile("dev/sda1", "");
    tree_.WriteFile("dev/sdb1", "");
    tree_.Symlink("dev/mapper/vg-root", "../dm-0");
    tree_.Symlink("dev/root", "/dev/mapper/vg-root");  // absolute: starts again at the root
    tree_.Symlink("dev/loop-a", "loop-b");
    tree_.Symlink("dev/loop-b", "loop-a");
  }
  TempDir tree_;
  sys::HostRoot root_{tree_.path()};
};

TEST_F(DevTree, EvalSymlinksResolvesInsideTheRoot) {
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/dev/mapper/vg-root", "value /dev/dm-0"},
      {"/dev/root", "value /dev/dm-0"},
      {"/dev//./mapper/../sda1", "value /dev/sda1"},
      {"/dev/sda1", "value /dev/sda1"},
      {"/dev/nothing", "lstat /dev/nothing: no such file or directory"},
      {"/dev/loop-a", "resolve /dev/loop-a: too many links"},
      {"overlay", "resolve overlay: not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(messageOf(evalSymlinks(root_, c.path)), c.want);
  }
}

TEST_F(DevTree, ByUUIDTakesTheFirstNameLeadingToTheDevice) {
  EXPECT_EQ(messageOf(lookupUUIDFromByUUID(root_, "/dev/dm-0")),
            "open " + tree_.Path("dev/disk/by-uuid") + ": no such file or directory");

  tree_.Symlink("dev/disk/by-uuid/cccc", "../../dm-0");
  tree_.Symlink("dev/disk/by-uuid/bbbb", "/dev/mapper/vg-root");  // absolute, via a link
  tree_.Symlink("dev/disk/by-uuid/aaaa", "../../sda1");
  tree_.WriteFile("dev/disk/by-uuid/0000", "");          // no link: passed over
  tree_.Symlink("dev/disk/by-uuid/dddd", "../../gone");  // dangling: kept unresolved
  struct Case {
    std::string device;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/dev/dm-0", "value bbbb"},
      {"/dev/sda1", "value aaaa"},
      {"/dev/gone", "value dddd"},
      {"/dev/sdb1", "device not found in /dev/disk/by-uuid"},
      {"/dev/SDA1", "device not found in /dev/disk/by-uuid"},
      {"/dev/mapper/vg-root", "device not found in /dev/disk/by-uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(messageOf(lookupUUIDFromByUUID(root_, c.device)), c.want);
  }
}

TEST_F(DevTree, RootFSUUIDFallsBackToBlkidOnTheResolvedDevice) {
  tree_.Symlink("dev/disk/by-uuid/aaaa", "../../sda1");
  tree_.Symlink("dev/sdb-link", "sdb1");
  tree_.WriteFile("proc/mounts", "/dev/sdb-link / xfs rw 0 0\n");
  PathStubs stubs;
  stubs.Add("blkid", "echo ' 1234-ABCD '; echo 'probe noise' >&2");

  EXPECT_EQ(messageOf(readRootFSUUID(root_)), "value 1234-ABCD");
  EXPECT_EQ(stubs.Calls("blkid"),
            (std::vector<std::vector<std::string>>{{"-s", "UUID", "-o", "value", "/dev/sdb1"}}));
}

TEST_F(DevTree, RootFSUUIDFailsWhenNothingNamesTheDevice) {
  tree_.Symlink("dev/disk/by-uuid/aaaa", "../../sda1");
  PathStubs stubs;
  struct Case {
    std::string name;
    std::string mounts;
    std::string blkid_script;
    size_t blkid_calls;
  };
  const std::vector<Case> cases = {
      {"blkid fails", "/dev/sdb1 / xfs rw 0 0\n", "exit 2", 1},
      {"blkid prints nothing", "/dev/sdb1 / xfs rw 0 0\n", "echo", 1},
      // No device path (a container's root): blkid is not asked at all.
      {"overlay", "overlay / overlay rw 0 0\n", "echo 9999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree_.WriteFile("proc/mounts", c.mounts);
    stubs.Add("blkid", c.blkid_script);
    std::remove(stubs.ArgvLog("blkid").c_str());
    EXPECT_EQ(messageOf(readRootFSUUID(root_)), "root fs uuid not resolvable");
    EXPECT_EQ(stubs.Calls("blkid").size(), c.blkid_calls);
  }
}

}  // namespace
}  // namespace tolvanic::fingerprint
