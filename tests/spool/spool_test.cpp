#include "spool/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <optional>

#include "spool/head.h"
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

// An evidence message stamped at `timestamp`.
std::string stamped(int64_t timestamp) {
  return R"({"server_id":"srv","session_token":"tok","timestamp":)" + std::to_string(timestamp) +
         R"(,"monitors":[],"alerts":[]})";
}

TEST(SpoolTest, AgeBoundDropsMessagesOlderThanADay) {
  TempDir tmp;
  int64_t now = 1'800'000'000;
  auto spool = Spool::Open(tmp.Path("spool"), kDefaultMaxBytes, [&] { return now; });
  ASSERT_OK(spool);
  ASSERT_OK(spool->Keep(message(1)));  // no timestamp of its own: aged from when it was kept
  now += 3600;
  ASSERT_OK(spool->Keep(message(2)));
  now += kMaxAge.count() - 1800;  // the first is now 24.5 h old, the second 23.5 h
  EXPECT_EQ(spool->DropExpired(), 1u);
  EXPECT_EQ(keptMessages(*spool), std::vector<std::string>{message(2)});
}

// A message's age is its own timestamp's, wherever it sits and whatever its file's time: a
// clock stepped at boot neither expires young messages nor keeps old ones, and a message
// stamped in the future is kept.
TEST(SpoolTest, AgeComesFromTheMessagesOwnTimestamp) {
  const int64_t day = kMaxAge.count();
  const int64_t real = 1'800'000'000;
  struct Case {
    const char* name;
    int64_t clock;                 // the agent's clock at the next start
    std::vector<int64_t> stamps;   // in the order kept
    std::vector<int64_t> remains;  // the stamps still kept after DropExpired
  };
  const Case cases[] = {
      {"clock stepped forward two days: stamped by the stepped clock",
       real + 2 * day,
       {real + 2 * day - 3600, real + 2 * day - 60},
       {real + 2 * day - 3600, real + 2 * day - 60}},
      {"older than a day behind a younger one",
       real,
       {real - 60, real - day - 60, real - 10},
       {real - 60, real - 10}},
      {"stamped in the future by more than a day",
       real,
       {real + 3 * day, real - 2 * day},
       {real + 3 * day}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    {
      int64_t at = real - 3 * day;  // no stamp is expired while they are kept
      auto spool = Spool::Open(tmp.Path("spool"), kDefaultMaxBytes, [&] { return at; });
      ASSERT_OK(spool);
      for (int64_t stamp : c.stamps) ASSERT_OK(spool->Keep(stamped(stamp)));
      // Files' times that would expire everything, or nothing, if they were read.
      for (const auto& e : spool->Oldest(10)) {
        utimbuf t{0, static_cast<time_t>(c.clock - 3 * day)};
        ASSERT_EQ(::utime(e.path.c_str(), &t), 0);
      }
    }
    auto spool = Spool::Open(tmp.Path("spool"), kDefaultMaxBytes, [&] { return c.clock; });
    ASSERT_OK(spool);
    spool->DropExpired();
    std::vector<std::string> want;
    for (int64_t stamp : c.remains) want.push_back(stamped(stamp));
    EXPECT_EQ(keptMessages(*spool), want);
  }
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

namespace tolvanic::spool {
namespace {

// A directory that another user owns or may write is refused, and so is a symlink to one.
TEST(SpoolGround, RefusesADirectoryOthersControl) {
  TempDir tmp;
  const std::string open_dir = tmp.MakeDir("open", 0700);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  const std::string group_dir = tmp.MakeDir("group", 0700);
  ASSERT_EQ(::chmod(group_dir.c_str(), 0770), 0);
  const std::string theirs = tmp.MakeDir("theirs", 0700);
  const uid_t other = ::geteuid() == 0 ? 65534 : 0;
  const bool can_chown = ::chown(theirs.c_str(), other, static_cast<gid_t>(-1)) == 0;
  const std::string real = tmp.MakeDir("real", 0700);
  ASSERT_EQ(::symlink(real.c_str(), tmp.Path("link").c_str()), 0);

  struct Case {
    std::string dir;
    std::string want;
  };
  std::vector<Case> cases = {
      {open_dir, open_dir + " is writable by other users (mode 0777)"},
      {group_dir, group_dir + " is writable by other users (mode 0770)"},
      {tmp.Path("link"), "open " + tmp.Path("link") + ": not a directory"},
  };
  if (can_chown) {
    cases.push_back({theirs, theirs + " is owned by uid " + std::to_string(other) +
                                 ", not by the agent's user (uid " + std::to_string(::geteuid()) +
                                 ")"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto spool = Spool::Open(c.dir);
    ASSERT_FALSE(spool);
    EXPECT_EQ(spool.error().message(), c.want);
  }
}

// Only regular files in the directory are kept messages: a symlink planted under a kept
// message's name, or a FIFO, is skipped, and what it points at is never read.
TEST(SpoolGround, ReadsOnlyRegularFilesNeverThroughASymlink) {
  TempDir tmp;
  const std::string secret = tmp.WriteFile("secret.json", "{\"secret\":1}", 0600);
  tmp.MakeDir("spool", 0700);
  tmp.WriteFile("spool/00000000000000000001.json", message(1), 0600);
  ASSERT_EQ(::symlink(secret.c_str(), tmp.Path("spool/00000000000000000002.json").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp.Path("spool/00000000000000000003.json").c_str(), 0600), 0);
  auto spool = Spool::Open(tmp.Path("spool"));
  ASSERT_OK(spool);
  EXPECT_EQ(keptMessages(*spool), std::vector<std::string>{message(1)});

  // Swapped for a symlink after the start: the read fails, nothing outside is read.
  const Entry entry = spool->Oldest(1)[0];
  ASSERT_EQ(::unlink(entry.path.c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), entry.path.c_str()), 0);
  auto read = spool->Read(entry);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "open " + entry.path + ": too many levels of symbolic links");
}

TEST(SpoolHead, ReadsTheTimestampAndRenewsTheIdentity) {
  struct Case {
    const char* name;
    std::string message;
    std::optional<int64_t> timestamp;
    std::optional<std::string> renewed;  // with server id "s2" and token "t\"2"
  };
  const std::string rest = R"("timestamp":17,"monitors":[],"alerts":[]})";
  const Case cases[] = {
      {"plain", R"({"server_id":"s1","session_token":"t1",)" + rest, 17,
       R"({"server_id":"s2","session_token":"t\"2",)" + rest},
      {"escaped quotes in the identity", R"({"server_id":"s\"1","session_token":"t\\",)" + rest, 17,
       R"({"server_id":"s2","session_token":"t\"2",)" + rest},
      {"negative timestamp", R"({"server_id":"","session_token":"","timestamp":-5})", -5,
       R"({"server_id":"s2","session_token":"t\"2","timestamp":-5})"},
      {"another order", R"({"session_token":"t1","server_id":"s1",)" + rest, std::nullopt,
       std::nullopt},
      {"unterminated id", R"({"server_id":"s1)", std::nullopt, std::nullopt},
      {"timestamp not a number", R"({"server_id":"s","session_token":"t","timestamp":"1"})",
       std::nullopt, R"({"server_id":"s2","session_token":"t\"2","timestamp":"1"})"},
      {"timestamp cut", R"({"server_id":"s","session_token":"t","timestamp":12)", std::nullopt,
       R"({"server_id":"s2","session_token":"t\"2","timestamp":12)"},
      {"timestamp beyond 64 bits",
       R"({"server_id":"s","session_token":"t","timestamp":99999999999999999999})", std::nullopt,
       R"({"server_id":"s2","session_token":"t\"2","timestamp":99999999999999999999})"},
      {"not evidence", message(1), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TimestampOf(c.message), c.timestamp);
    EXPECT_EQ(WithIdentity(c.message, "s2", "t\"2"), c.renewed);
  }
}

}  // namespace
}  // namespace tolvanic::spool
