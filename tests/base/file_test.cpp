/*
 * Checks the path helpers, which work on text alone, and the file readers against real files, a
 * directory, a FIFO and a pipe. ReadFile reports a failure twice, as an error text that names the
 * failed step and as an errno value through an optional pointer. ReadToEnd works on an open
 * descriptor and returns the errno value itself.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::base {
namespace {

TEST(Paths, CleanDirAndJoin) {
  struct Case {
    std::string_view path;
    std::string_view clean;
    std::string_view dir;
  };
  // DirPath cuts after the last slash and then cleans the rest: "a/../.." leaves "a/..", which is
  // ".". With a trailing slash nothing but the slash is cut, so "a/b/../c/" gives "a/c" for both.
  const Case cases[] = {
      {"/etc/tolvanic-client/config.json", "/etc/tolvanic-client/config.json",
       "/etc/tolvanic-client"},
      {"/config.json", "/config.json", "/"},
      {"config.yaml", "config.yaml", "."},
      {"./config.yaml", "config.yaml", "."},
      {"a//b/./c", "a/b/c", "a/b"},
      {"a/b/../c/", "a/c", "a/c"},
      {"/../x", "/x", "/"},
      {"../../x/y", "../../x/y", "../../x"},
      {"a/../..", "..", "."},
      {"", ".", "."},
      {"//", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CleanPath(c.path), c.clean);
    EXPECT_EQ(DirPath(c.path), c.dir);
  }
  EXPECT_EQ(JoinPath(".", "state.json"), "state.json");
  EXPECT_EQ(JoinPath("/", "state.json"), "/state.json");
  EXPECT_EQ(JoinPath("/etc/x", "state.json"), "/etc/x/state.json");
}

TEST(ReadFile, HoldsToTheByteBound) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("data", std::string(40000, 'x'));
  struct Case {
    std::string_view name;
    size_t max_bytes;
    bool fits;
  };
  const Case cases[] = {
      {"unbounded", ReadOptions{}.max_bytes, true},
      {"exactly the size", 40000, true},
      {"one byte short", 39999, false},
      {"nothing allowed", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at -1, so the zero expected after a good read shows that ReadFile sets it on success
    // too.
    int err = -1;
    auto text = ReadFile(path, {.max_bytes = c.max_bytes}, &err);
    if (c.fits) {
      ASSERT_OK(text);
      EXPECT_EQ(text->size(), 40000u);
      EXPECT_EQ(err, 0);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().message(), "read " + path + ": file too large");
      EXPECT_EQ(err, EFBIG);
    }
  }
}

TEST(ReadFile, NamesTheFailureAndItsErrno) {
  testing::TempDir dir;
  int err = 0;
  auto missing = ReadFile(dir.Path("none"), {}, &err);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir.Path("none") + ": no such file or directory");
  EXPECT_EQ(err, ENOENT);

  // A directory can be opened for reading, so this failure comes from the read and the message
  // says so.
  auto directory = ReadFile(dir.path(), {}, &err);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");
  EXPECT_EQ(err, EISDIR);
}

TEST(ReadFile, NonBlockingOpenOfAFifoWithoutWriterReturnsAtOnce) {
  testing::TempDir dir;
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A blocking open would wait here for a writer. Without one, the non-blocking read meets the end
  // at once, which counts as an empty file.
  auto text = ReadFile(fifo, {.nonblocking = true});
  ASSERT_OK(text);
  EXPECT_EQ(*text, "");
}

TEST(ReadToEnd, KeepsTheBoundedPrefixOfAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  {
    UniqueFd write_end(fds[1]);
    ASSERT_OK(WriteFully(write_end.get(), "0123456789", "pipe"));
  }
  std::string out = "kept:";
  // The limit of 4 counts only the bytes added by this call, not the five already in out. What was
  // read up to the limit stays there even though the call reports EFBIG.
  EXPECT_EQ(ReadToEnd(read_end.get(), out, 4), EFBIG);
  EXPECT_EQ(out, "kept:0123");
}

}  // namespace
}  // namespace tolvanic::base
