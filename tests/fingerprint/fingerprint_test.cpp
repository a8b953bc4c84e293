#include "fingerprint/fingerprint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fingerprint/fingerprint_internal.h"
#include "support/path_stubs.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::fingerprint {
namespace {

using testing::PathStubs;
using testing::TempDir;

// SHA-256 of "||": the fingerprint of a host where no source was found.
constexpr char kNoSources[] = "565d240f5343e625ae579a4d45a770f1f02c6368b5ed4d06da4fbe6f47c28866";

Source fixed(std::string name, base::Result<std::string> value) {
  return {std::move(name), [value] { return value; }};
}

TEST(ComputeOverSources, FillsTheSlotsOfFoundSourcesInOrder) {
  const base::Result<std::string> missing = base::Fail("not here");
  struct Case {
    std::string name;
    std::vector<Source> sources;
    std::string want_value;
    std::vector<std::string> want_sources;
  };
  const std::vector<Case> cases = {
      {"all three",
       {fixed("dmi_uuid", "A"), fixed("machine_id", "B"), fixed("fs_uuid", "C")},
       "8c3d170c3a6a510037484f482c2044f5cbd9f72daa06f9e010970f990b2bba0e",
       {"dmi_uuid", "machine_id", "fs_uuid"}},
      {"values are trimmed",
       {fixed("dmi_uuid", " A\n"), fixed("machine_id", "\tB "), fixed("fs_uuid", "C\n")},
       "8c3d170c3a6a510037484f482c2044f5cbd9f72daa06f9e010970f990b2bba0e",
       {"dmi_uuid", "machine_id", "fs_uuid"}},
      {"middle one failed",
       {fixed("dmi_uuid", "A"), fixed("machine_id", missing), fixed("fs_uuid", "C")},
       "57433aeb783ba0fbf9d84a770d515acc7a1fe235739ec1329afce13c516dec0a",
       {"dmi_uuid", "fs_uuid"}},
      {"only the machine id",
       {fixed("dmi_uuid", " \n"), fixed("machine_id", "abc"), fixed("fs_uuid", missing)},
       "6698ebe04f9aedddb293a67840a08dcae0a70f900c19a83d076b8dc2e6ee7c01",
       {"machine_id"}},
      {"none",
       {fixed("dmi_uuid", missing), fixed("machine_id", ""), fixed("fs_uuid", missing)},
       kNoSources,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fingerprint got = compute(c.sources);
    EXPECT_EQ(got.Value, c.want_value);
    EXPECT_EQ(got.Sources, c.want_sources);
  }
}

TEST(ReadMachineID, SkipsABlankFileAndFailsWhenNoneHoldsAValue) {
  TempDir tree;
  sys::HostRoot root(tree.path());
  EXPECT_EQ(readMachineID(root).error().message(), "machine-id not found");

  tree.WriteFile("etc/machine-id", "\n");
  tree.WriteFile("var/lib/dbus/machine-id", "dbus-id\n");
  EXPECT_EQ(readMachineID(root).value_or("?"), "dbus-id");

  tree.WriteFile("etc/machine-id", " etc-id \n");
  EXPECT_EQ(readMachineID(root).value_or("?"), "etc-id");
}

TEST(ReadDMIUUID, KeepsLetterCaseAndReportsAMissingFile) {
  TempDir tree;
  sys::HostRoot root(tree.path());
  EXPECT_EQ(readDMIUUID(root).error().message(),
            "open " + tree.Path("sys/class/dmi/id/product_uuid") + ": no such file or directory");
  tree.WriteFile("sys/class/dmi/id/product_uuid", "4C4C4544-0042\n");
  EXPECT_EQ(readDMIUUID(root).value_or("?"), "4C4C4544-0042");
}

// A host with a firmware UUID in upper case, a machine-id in the dbus place only, and a root
// file system on LVM (/dev/mapper/vg-root -> ../dm-0) that /dev/disk/by-uuid names.
TEST(Compute, ReadsAllThreeSourcesFromTheHostTree) {
  TempDir tree;
  tree.WriteFile("sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B4C04F4D3732\n");
  tree.WriteFile("etc/machine-id", "\n");
  tree.WriteFile("var/lib/dbus/machine-id", "abc\n");
  tree.WriteFile("proc/mounts",
                 "rootfs / rootfs rw 0 0\n"
                 "proc /proc proc rw,nosuid 0 0\n"
                 "/dev/mapper/vg-root / ext4 rw,relatime 0 0\n");
  tree.WriteFile("dev/dm-0", "");
  tree.WriteFile("dev/sda1", "");
  tree.Symlink("dev/mapper/vg-root", "../dm-0");
  tree.Symlink("dev/disk/by-uuid/0aa1-boot", "../../sda1");
  tree.Symlink("dev/disk/by-uuid/2f0c-11aa", "../../dm-0");
  PathStubs stubs;
  stubs.AddPrinting("blkid", "", 2);

  Fingerprint got = Compute(sys::HostRoot(tree.path()));
  // Upper case is kept: the lower-case form would give af8e17d1...
  EXPECT_EQ(got.Value, "3d2580b577d048f7bde60d3349f0880b1869480fc7e250f1acc09fe882b9918e");
  EXPECT_EQ(got.Sources, (std::vector<std::string>{"dmi_uuid", "machine_id", "fs_uuid"}));
  EXPECT_TRUE(stubs.Calls("blkid").empty());
}

TEST(Compute, AnEmptyHostStillGivesAFingerprint) {
  TempDir tree;
  Fingerprint got = Compute(sys::HostRoot(tree.path()));
  EXPECT_EQ(got.Value, kNoSources);
  EXPECT_TRUE(got.Sources.empty());
}

TEST(Compute, GivesSixtyFourLowerCaseHexDigitsOnThisMachine) {
  Fingerprint got = Compute();
  ASSERT_EQ(got.Value.size(), 64u);
  EXPECT_EQ(got.Value.find_first_not_of("0123456789abcdef"), std::string::npos) << got.Value;
}

}  // namespace
}  // namespace tolvanic::fingerprint
