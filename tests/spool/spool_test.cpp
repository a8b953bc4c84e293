#include "spool/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::spool {
namespace {

using testing::FileMode;
using testing::TempDir;

std::string message(int n, size_t pad = 0) {
  return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(pad, 'x') + "\"}";
}

std::vector<std::string> keptMessages(const Spool& spool) {
  std::vector<std::string> out;
  for (const auto& e : spool.Oldest(spool.Count())) {
    auto text = spool.Read(e);
    out.push_back(text ? *text : "<" + text.error().message() + ">");
  }
  return out;
}

TEST(SpoolTest, KeepsMessagesInOrderAcrossRestarts) {
  TempDir tmp;
  const std::string dir = tmp.Path("lib/spool");
  {
    auto spool = Spool::Open(dir);
    ASSERT_OK(spool);
    for (int i = 1; i <= 3; ++i) ASSERT_OK(spool->Keep(message(i)));
    EXPECT_EQ(spool->Count(), 3u);
    EXPECT_EQ(spool->Bytes(), static_cast<int64_t>(3 * message(1).size()));
  }
  EXPECT_EQ(FileMode(dir), 0700);
  auto spool = Spool::Open(dir);
  ASSERT_OK(spool);
  ASSERT_OK(spool->Keep(message(4)));
  EXPECT_EQ(keptMessages(*spool),
            (std::vector<std::string>{message(1), message(2), message(3), message(4)}));
  for (const auto& e : spool->Oldest(10)) EXPECT_EQ(FileMode(e.path), 0600) << e.path;

  // Removing the oldest two leaves the rest in order, also for the next start.
  for (const auto& e : spool->Oldest(2)) spool->Remove(e);
  auto again = Spool::Open(dir);
  ASSERT_OK(again);
  EXPECT_EQ(keptMessages(*again), (std::vector<std::string>{message(3), message(4)}));
}

TEST(SpoolTest, SizeBoundDropsTheOldest) {
  TempDir tmp;
  const int64_t each = static_cast<int64_t>(message(1, 280).size());
  auto spool = Spool::Open(tmp.Path("spool"), 3 * each);
  ASSERT_OK(spool);
  for (int i = 1; i <= 3; ++i) {
    auto dropped = spool->Keep(message(i, 280));
    ASSERT_OK(dropped);
    EXPECT_EQ(dropped->count(), 0u);
  }
  auto dropped = spool->Keep(message(4, 280));
  ASSERT_OK(dropped);
  EXPECT_EQ(dropped->over_size, 1u);
  EXPECT_EQ(keptMessages(*spool),
            (std::vector<std::string>{message(2, 280), message(3, 280), message(4, 280)}));

  // A message larger than the whole bound is refused and pushes nothing out.
  dropped = spool->Keep(message(5, 4 * 280));
  ASSERT_OK(dropped);
  EXPECT_EQ(dropped->over_size, 1u);
  EXPECT_EQ(spool->Count(), 3u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.Path("spool")),
                          std::filesystem::directory_iterator()),
            3);
}

TEST(SpoolTest, AgeBoundDropsMessagesOlderThanADay) {
  TempDir tmp;
  int64_t now = 1'800'000'000;
  auto spool = Spool::Open(tmp.Path("spool"), kDefaultMaxBytes, [&] { return now; });
  ASSERT_OK(spool);
  ASSERT_OK(spool->Keep(message(1)));
  now += 3600;
  ASSERT_OK(spool->Keep(message(2)));
  now += kMaxAge.count() - 1800;  // the first is now 24.5 h old, the second 23.5 h
  EXPECT_EQ(spool->DropExpired(), 1u);
  EXPECT_EQ(keptMessages(*spool), std::vector<std::string>{message(2)});

  // After a restart the age comes from the file's time.
  const std::string path = spool->Oldest(1)[0].path;
  utimbuf old{0, static_cast<time_t>(now - kMaxAge.count() - 1)};
  ASSERT_EQ(::utime(path.c_str(), &old), 0);
  auto reopened = Spool::Open(tmp.Path("spool"), kDefaultMaxBytes, [&] { return now; });
  ASSERT_OK(reopened);
  EXPECT_EQ(reopened->DropExpired(), 1u);
  EXPECT_EQ(reopened->Count(), 0u);
}

TEST(SpoolTest, TornFilesAreReportedAndLeftoversOfCrashesCleared) {
  TempDir tmp;
  const std::string dir = tmp.MakeDir("spool", 0700);
  const std::string whole = message(1);
  tmp.WriteFile("spool/00000000000000000001.json", whole, 0600);
  tmp.WriteFile("spool/00000000000000000002.json", whole.substr(0, whole.size() - 3), 0600);
  tmp.WriteFile("spool/00000000000000000003.json", "", 0600);
  tmp.WriteFile("spool/00000000000000000004.json", "[1,2]", 0600);
  tmp.WriteFile("spool/.evidence-12345.tmp", "{\"n\":", 0600);  // a write cut by a crash
  tmp.WriteFile("spool/notes.txt", "not ours", 0600);

  auto spool = Spool::Open(dir);
  ASSERT_OK(spool);
  EXPECT_EQ(keptMessages(*spool),
            (std::vector<std::string>{
                whole, "<not a whole message (" + std::to_string(whole.size() - 3) + " bytes)>",
                "<not a whole message (0 bytes)>", "<not a whole message (5 bytes)>"}));
  EXPECT_FALSE(std::filesystem::exists(tmp.Path("spool/.evidence-12345.tmp")));
  EXPECT_TRUE(std::filesystem::exists(tmp.Path("spool/notes.txt")));
  // New messages continue after the highest number found.
  ASSERT_OK(spool->Keep(message(5)));
  EXPECT_TRUE(std::filesystem::exists(tmp.Path("spool/00000000000000000005.json")));
}

TEST(SpoolTest, OpenFailsWhereTheDirectoryCannotBeMade) {
  TempDir tmp;
  tmp.WriteFile("file", "x");
  auto spool = Spool::Open(tmp.Path("file/spool"));
  ASSERT_FALSE(spool);
  EXPECT_EQ(spool.error().message(), "mkdir " + tmp.Path("file") + ": not a directory");
}

}  // namespace
}  // namespace tolvanic::spool
