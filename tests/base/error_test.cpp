/*
 * Checks that a wrapped error shows its cause's text and still gives access to the cause, and that
 * errno values become lower-case reasons.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tolvanic::base {
namespace {

TEST(Error, WrapShowsAndKeepsTheCause) {
  Error cause("stat /x: no such file or directory");
  Error wrapped = Error::Wrap("cannot access config file: %w", cause);
  EXPECT_EQ(wrapped.message(), "cannot access config file: stat /x: no such file or directory");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), cause.message());
  // An error made without Wrap has a null cause, so callers must test the pointer first.
  EXPECT_EQ(Error("plain").cause(), nullptr);
}

TEST(Error, SystemReasonsAreLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(PathError("open", "/etc/x", EACCES).message(), "open /etc/x: permission denied");
}

}  // namespace
}  // namespace tolvanic::base
