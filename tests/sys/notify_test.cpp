/*
 * Sends a state through Notify to a listener bound on a file path and on an abstract name, written
 * with a leading "@", and reads it back, then checks the exact error for names that can't be
 * reached.
 */
#include "sys/notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/notify_socket.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::sys {
namespace {

TEST(Notify, SendsTheStateToAPathOrAnAbstractSocket) {
  testing::TempDir dir;
  const std::string abstract = "@tolvanic-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {dir.Path("notify"), abstract}) {
    SCOPED_TRACE(name);
    // Bound before Notify runs, because a path with no listener is an error, as the "nobody
    // listening" case below shows.
    testing::NotifySocket manager(name);
    ASSERT_OK(Notify(name, "READY=1"));
    EXPECT_EQ(manager.Receive(), "READY=1");
  }
}

TEST(Notify, RefusesNamesItCannotAddress) {
  testing::TempDir dir;
  struct Case {
    std::string_view name;
    std::string socket;
    // Only the tail of the message: the check puts "notify ", the name and ": " before it, so an
    // empty name gives "notify : not an absolute path or an abstract name".
    std::string reason;
  } cases[] = {
      {"empty", "", "not an absolute path or an abstract name"},
      {"relative path", "run/notify", "not an absolute path or an abstract name"},
      {"longer than a socket address", "/" + std::string(120, 'x'), "name too long"},
      {"nobody listening", dir.Path("absent"), "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = Notify(c.socket, "READY=1");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), "notify " + c.socket + ": " + c.reason);
  }
}

}  // namespace
}  // namespace tolvanic::sys
