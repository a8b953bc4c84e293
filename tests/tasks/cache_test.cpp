#include "tasks/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::tasks {
namespace {

using testing::FileMode;
using testing::IsOnlyFile;
using testing::ListDir;
using testing::ReadFile;
using testing::TempDir;

constexpr std::string_view kReply =
    R"({"role":"web","monitors":{"a":{"name":"a"}},"maintenance_active":false})";

TEST(Save, CreatesTheDirectoryAndTheFileForTheOwnerOnly) {
  TempDir dir;
  std::string cache_dir = dir.Path("var/lib/tolvanic-client");
  std::string path = cache_dir + "/tasks-cache.json";
  ASSERT_OK(Save(path, kReply));
  EXPECT_TRUE(IsOnlyFile(path, kReply, 0600));
  EXPECT_EQ(FileMode(cache_dir), 0700);
  EXPECT_EQ(FileMode(dir.Path("var/lib")), 0700);

  auto loaded = Load(path);
  ASSERT_OK(loaded);
  EXPECT_EQ(*loaded, kReply);
}

TEST(Save, ReplacesTheOldCacheAndLeavesTheDirectoryMode) {
  TempDir dir;
  std::string cache_dir = dir.MakeDir("cache", 0755);
  std::string path = dir.WriteFile("cache/tasks-cache.json", std::string(10000, 'x'), 0644);
  ASSERT_OK(Save(path, "{}"));
  EXPECT_TRUE(IsOnlyFile(path, "{}", 0600));
  EXPECT_EQ(FileMode(cache_dir), 0755);
}

TEST(Save, FailuresLeaveNoTemporaryFileAndTheOldCacheUntouched) {
  {
    SCOPED_TRACE("rename over a directory");
    TempDir dir;
    dir.WriteFile("cache/tasks-cache.json/old", "old", 0600);
    std::string path = dir.Path("cache/tasks-cache.json");
    auto got = Save(path, kReply);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with("rename " + dir.Path("cache/.tasks-")))
        << got.error().message();
    EXPECT_TRUE(got.error().message().ends_with(".tmp " + path + ": is a directory"))
        << got.error().message();
    EXPECT_EQ(ListDir(dir.Path("cache")), std::vector<std::string>{"tasks-cache.json"});
    EXPECT_EQ(ReadFile(dir.Path("cache/tasks-cache.json/old")), "old");
  }
  {
    SCOPED_TRACE("a file where the directory should be");
    TempDir dir;
    dir.WriteFile("cache", "not a directory", 0600);
    auto got = Save(dir.Path("cache/tasks-cache.json"), kReply);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "mkdir " + dir.Path("cache") + ": not a directory");
    EXPECT_EQ(ReadFile(dir.Path("cache")), "not a directory");
  }
}

TEST(RemoveStaleTemps, RemovesOnlyWhatAKilledSaveLeaves) {
  TempDir dir;
  const std::string cache = dir.WriteFile("lib/tasks-cache.json", kReply, 0600);
  for (const char* name :
       {".tasks-123.tmp", ".tasks-4294967295.tmp", ".tasks-.tmp", ".tasks-12a.tmp",
        ".tasks-12.tmp.bak", ".state-5.tmp", "x.tasks-1.tmp"}) {
    dir.WriteFile(std::string("lib/") + name, "partial", 0600);
  }
  EXPECT_EQ(RemoveStaleTemps(cache), 2);
  EXPECT_EQ(ListDir(dir.Path("lib")),
            (std::vector<std::string>{".state-5.tmp", ".tasks-.tmp", ".tasks-12.tmp.bak",
                                      ".tasks-12a.tmp", "tasks-cache.json", "x.tasks-1.tmp"}));
  EXPECT_EQ(ReadFile(cache), kReply);
  EXPECT_EQ(RemoveStaleTemps(dir.Path("missing/tasks-cache.json")), 0);
}

TEST(Load, ReportsReadErrors) {
  TempDir dir;
  auto missing = Load(dir.Path("tasks-cache.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Path("tasks-cache.json") + ": no such file or directory");

  auto directory = Load(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace tolvanic::tasks
