#include "base/file.h"

#include <gtest/gtest.h>

namespace tolvanic::base {
namespace {

TEST(Paths, CleanDirAndJoin) {
  struct Case {
    std::string_view path;
    std::string_view clean;
    std::string_view dir;
  };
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

}  // namespace
}  // namespace tolvanic::base
