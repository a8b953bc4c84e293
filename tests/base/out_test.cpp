#include "base/out.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/capture_stdout.h"

namespace tolvanic::base {
namespace {

Priority byFirstWord(std::string_view line) {
  if (line.starts_with("bad")) return Priority::kError;
  if (line.starts_with("odd")) return Priority::kWarning;
  return Priority::kInfo;
}

std::string streamOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Only the stream the journal names gets the prefixes, on every line of a write, at the
// priority of its first line; with any other value the text goes out as it is.
TEST(Out, PrefixesThePriorityOnTheJournalStreamOnly) {
  constexpr std::string_view kPlainOut = "bad one\n  detail\nfine\nodd\n";
  constexpr std::string_view kPlainErr = "odd on stderr\n";
  struct Case {
    std::string name;
    int named_fd;        // the descriptor whose file the value names, or -1
    std::string stream;  // the value when named_fd is -1
    std::string_view out;
    std::string_view err;
  };
  const Case cases[] = {
      {"stdout named", 1, "", "<3>bad one\n<3>  detail\n<6>fine\n<4>odd\n", kPlainErr},
      {"stderr named", 2, "", kPlainOut, "<4>odd on stderr\n"},
      {"another file", -1, "1:1", kPlainOut, kPlainErr},
      {"not a pair", -1, "12", kPlainOut, kPlainErr},
      {"not numbers", -1, "a:b", kPlainOut, kPlainErr},
      {"empty", -1, "", kPlainOut, kPlainErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CaptureStdout out(1);
    testing::CaptureStdout err(2);
    UseJournalPriorities(c.named_fd < 0 ? c.stream : streamOf(c.named_fd), byFirstWord);
    Stdout("bad one\n  detail\n");
    Stdout("fine\n");
    Stdout("odd\n");
    Stderr("odd on stderr\n");
    UseJournalPriorities("", byFirstWord);
    EXPECT_EQ(out.Text(), c.out);
    EXPECT_EQ(err.Text(), c.err);
  }
}

}  // namespace
}  // namespace tolvanic::base
