#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "collector/collector_internal.h"
#include "expect.h"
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
    std::string path = dir.WriteFile("f.log", content);
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << " window " << window << " block " << block);
    auto got = readLastLines(path, window, block);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, lastLinesOfWhole(content, window));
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

}  // namespace
}  // namespace tolvanic::collector
