#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "collector/collector_internal.h"
#include "expect.h"
#include "support/proc_field.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::collector {
namespace {

// The whole-file definition: split at every "\n", keep the last `window` pieces.
std::string lastLinesOfWhole(const std::string& content, int64_t window) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = content.find('\n', start);
    lines.push_back(content.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  size_t first = lines.size() > static_cast<size_t>(window) ? lines.size() - window : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) out += (i > first ? "\n" : "") + lines[i];
  return out;
}

TEST(CheckLog, StatusesAndTexts) {
  std::string sixty(55, 'x');
  std::string five_long;
  for (int i = 0; i < 5; ++i) five_long += "err " + std::to_string(i) + sixty + "\n";
  std::string five_joined;
  for (int i = 0; i < 5; ++i) five_joined += (i ? "; " : "") + ("err " + std::to_string(i) + sixty);

  struct Case {
    std::string_view name;
    std::string content;
    std::string pattern;
    int64_t window;
    std::string status;
    std::string value;
  };
  const Case cases[] = {
      {"one match", "a\nerror 1\nb\n", "error", 100, "critical", "1 matches found: error 1"},
      {"empty line after the last line feed counts", "a\nerror 1\nb\n", "zzz", 100, "ok",
       "checked 4 lines, no matches for pattern"},
      {"window keeps the last lines", "x\nerror 1\ny\nz", "error", 2, "ok",
       "checked 2 lines, no matches for pattern"},
      {"window of zero means 100", "a\nb", "zzz", 0, "ok",
       "checked 2 lines, no matches for pattern"},
      {"empty file has one line", "", "zzz", 5, "ok", "checked 1 lines, no matches for pattern"},
      {"only the last five matches shown", "e1\ne2\ne3\nok\ne4\ne5\ne6\ne7\n", "^e", 100,
       "critical", "7 matches found: e3; e4; e5; e6; e7"},
      {"joined text cut at 200 bytes", five_long, "err", 100, "critical",
       "5 matches found: " + five_joined.substr(0, 200) + "..."},
      {"dollar does not pass a carriage return", "boom error\r\nnext\r\n", "error$", 100, "ok",
       "checked 3 lines, no matches for pattern"},
      {"carriage return stays on its line", "boom error\r\nnext\r\n", "error\\r$", 100, "critical",
       "1 matches found: boom error\r"},
      {"anchors refer to the line", "xa\na\n", "^a$", 100, "critical", "1 matches found: a"},
      {"NUL bytes kept", std::string("a\0b err\n", 8), "err", 100, "critical",
       std::string("1 matches found: a\0b err", 24)},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.WriteFile("app.log", c.content);
    ExpectResult(CheckLog(path, c.pattern, c.window), "log:" + path, c.status, c.value);
  }
}

TEST(CheckLog, UnreadableFilesAndBadPatterns) {
  testing::TempDir dir;
  std::string missing = dir.Path("missing.log");
  std::string file = dir.WriteFile("app.log", "line\n");
  std::string sub = dir.MakeDir("sub");
  std::string no_such = "open " + missing + ": no such file or directory";
  std::string is_dir = "read " + sub + ": is a directory";

  struct Case {
    std::string_view name;
    std::string path;
    std::string pattern;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"missing file", missing, "x", "cannot read: " + no_such, no_such},
      {"missing file reported before a bad pattern", missing, "(", "cannot read: " + no_such,
       no_such},
      {"a directory", sub, "x", "cannot read: " + is_dir, is_dir},
      {"bad pattern", file, "(", "invalid pattern: missing ): (", "missing ): ("},
      {"no back-references", file, "(a)\\1", "invalid pattern: invalid escape sequence: \\1",
       "invalid escape sequence: \\1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectResult(CheckLog(c.path, c.pattern, 10), "log:" + c.path, "error", c.value, c.error);
  }
}

TEST(CheckLog, FifoWithoutWriterDoesNotHang) {
  testing::TempDir dir;
  std::string fifo = dir.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ExpectResult(CheckLog(fifo, "x", 10), "log:" + fifo, "ok",
               std::string("checked 1 lines, no matches for pattern"));
}

TEST(ReadLastLines, TailEqualsTheWholeFileDefinition) {
  std::mt19937 rng(42);
  testing::TempDir dir;
  const std::string alphabet = "ab\n\n\r x";
  for (int round = 0; round < 300; ++round) {
    std::string content(rng() % 200, '\0');
    for (char& ch : content) ch = alphabet[rng() % alphabet.size()];
    int64_t window = 1 + rng() % 12;
    size_t block = 1 + rng() % 9;
    // Every third round a cap inside the file: the text then starts at most `cap` bytes
    // before the end.
    size_t cap = round % 3 == 0 ? 1 + rng() % 150 : kLogReadCap;
    std::string path = dir.WriteFile("f.log", content);
    SCOPED_TRACE(::testing::Message() << "round " << round << " window " << window << " block "
                                      << block << " cap " << cap);
    auto got = readLastLines(path, window, block, cap);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const size_t from = content.size() > cap ? content.size() - cap : 0;
    EXPECT_EQ(*got, lastLinesOfWhole(content.substr(from), window));
  }
}

TEST(ReadLastLines, KernelFilesWithoutASizeAreReadWhole) {
  std::string whole = testing::ReadFile("/proc/version");
  ASSERT_FALSE(whole.empty());
  for (int64_t window : {1, 2, 5}) {
    auto got = readLastLines("/proc/version", window);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, lastLinesOfWhole(whole, window));
  }
}

// Logs that used to make one check read and hold the whole file, or read for ever: each is read
// up to kLogReadCap at most and still gives the check's normal result on what was read.
TEST(CheckLog, ReadsAndHoldsAtMostTheCapOfAnyFile) {
  testing::TempDir dir;
  constexpr size_t kMiB = 1 << 20;

  // What copytruncate can leave: 1 GiB of hole, then a few lines.
  const std::string sparse = dir.Path("sparse.log");
  {
    base::UniqueFd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    const std::string tail = "a\nerror 1\nb\n";
    const off_t hole = (off_t{1} << 30) - static_cast<off_t>(tail.size());
    ASSERT_EQ(::ftruncate(fd.get(), hole), 0);
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_END), hole);
    ASSERT_OK(base::WriteFully(fd.get(), tail, sparse));
  }
  // 16 MiB of 16-byte lines: a window of a million lines needs four times the cap.
  std::string lines;
  for (int i = 0; lines.size() < 16 * kMiB; ++i) lines += base::Sprintf("line %010d\n", i);
  const std::string huge = dir.WriteFile("huge.log", lines);
  // No line feed at all, the only match before the last 4 MiB.
  const std::string unbroken =
      dir.WriteFile("unbroken.log", "error " + std::string(16 * kMiB, 'x'));
  // A pipe with some lines waiting and a writer that never stops.
  const std::string fifo = dir.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  base::UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(writer.get(), 0);
  const std::string error_lines = [] {
    std::string text;
    while (text.size() < 4096) text += "error\n";
    return text;
  }();
  while (::write(writer.get(), error_lines.data(), error_lines.size()) > 0) {
  }
  std::atomic<bool> done{false};
  std::thread endless([&] {
    while (!done) {
      if (::write(writer.get(), error_lines.data(), error_lines.size()) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // full: the check is reading
      }
    }
  });
  // Ends the writer however the test ends.
  struct Joiner {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Joiner() {
      done = true;
      thread.join();
    }
  } joiner{done, endless};

  struct Case {
    std::string name;
    std::string path;
    std::string pattern;
    int64_t window;
    std::string status;
    std::string value;  // a regular expression the whole value matches
  };
  const Case cases[] = {
      {"sparse 1 GiB with a short tail", sparse, "error", 100, "critical",
       "1 matches found: error 1"},
      {"a window past the cap starts at the cap", huge, "error", 1'000'000, "ok",
       base::Sprintf("checked %zu lines, no matches for pattern", kLogReadCap / 16 + 1)},
      {"no line feed", unbroken, "error", 100, "ok", "checked 1 lines, no matches for pattern"},
      {"/dev/zero", "/dev/zero", "error", 100, "ok", "checked 1 lines, no matches for pattern"},
      // Its text may end inside a line, which then does not match.
      {"a pipe that never ends", fifo, "error", 100, "critical",
       "(99|100) matches found: error; error; error; error; error"},
  };
  const bool peak_resettable = [] {
    std::ofstream clear("/proc/self/clear_refs");
    return static_cast<bool>(clear << "5" << std::flush);
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (peak_resettable) std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t rss_before = testing::ProcField("/proc/self/status", "VmRSS");
    const int64_t read_before = testing::ProcField("/proc/self/io", "rchar");
    // Bounded far past the check's own bound: what this shows is the cap, and a sanitizer
    // build on a loaded machine may take seconds to scan a million-line window.
    MonitorResult r = checkLog(c.path, c.pattern, c.window, std::chrono::minutes(1));
    const int64_t read = testing::ProcField("/proc/self/io", "rchar") - read_before;
    EXPECT_EQ(r.Status, c.status);
    const std::string* value = std::get_if<std::string>(&r.Value);
    ASSERT_NE(value, nullptr);
    EXPECT_TRUE(RE2::FullMatch(*value, c.value)) << *value;
    // The second reading of the counter counts itself: a few hundred bytes.
    EXPECT_LE(read, static_cast<int64_t>(kLogReadCap + 4096)) << "bytes read";
    if (peak_resettable) {
      // The cap held, a copy of it, and the check's list of lines: a small multiple of the cap.
      const int64_t peak_kib = testing::ProcField("/proc/self/status", "VmHWM") - rss_before;
      EXPECT_LT(peak_kib, static_cast<int64_t>(6 * kLogReadCap / 1024)) << "peak RSS growth, KiB";
    }
  }
}

}  // namespace
}  // namespace tolvanic::collector
