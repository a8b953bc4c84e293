/*
 * Checks that safe::Run contains whatever its work throws and passes it to the sink as one
 * base::Error: a first line with the loop's name and the thrown value, then stack text, with
 * "goroutine panic" as the cause. Work that returns normally leaves the sink alone, and a null
 * sink loses the error without letting it escape. The last test joins Run to the lasterror
 * register.
 */
#include "safe/safe.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "lasterror/lasterror.h"

namespace tolvanic::safe {
namespace {

TEST(Run, WorkThatReturnsNeverCallsTheSink) {
  int calls = 0;
  bool ran = false;
  safe::Run(
      "heartbeat-loop", [&](const base::Error&) { ++calls; }, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(calls, 0);
}

TEST(Run, TurnsEveryKindOfThrownValueIntoAPanicError) {
  struct Case {
    std::string name;
    std::function<void()> work;
    std::string value;
  };
  // The value is what must follow the loop's name. Exceptions, errors and text give their own
  // message, while the int, which has none, is described by its type.
  const std::vector<Case> cases = {
      {"std exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"bounds-checked access",
       [] {
         std::vector<int> v;
         (void)v.at(3);
       },
       ""},
      {"error value", [] { throw base::Error("disk gone"); }, "disk gone"},
      {"C text", [] { throw "boom"; }, "boom"},
      {"std::string", [] { throw std::string("text panic"); }, "text panic"},
      {"other value", [] { throw 42; }, "exception of type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Error> got;
    // Stays false if the throw really left the work; otherwise a case that never threw could go
    // unnoticed.
    bool after_throw = false;
    safe::Run(
        "reporter-loop", [&](const base::Error& e) { got = e; },
        [&] {
          c.work();
          after_throw = true;
        });
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(after_throw);
    const std::string& msg = got->message();
    std::string head = "goroutine panic in reporter-loop: " + c.value;
    if (c.value.empty()) {
      // The library's own out-of-range text: only its presence matters.
      EXPECT_TRUE(base::HasPrefix(msg, head)) << msg;
    } else {
      // The added newline pins where the value ends: "boom" followed by more text on the same line
      // would fail.
      EXPECT_TRUE(base::HasPrefix(msg, head + "\n")) << msg;
    }
    // The stack text follows the first line and ends the message, one frame per line.
    std::string stack = msg.substr(msg.find('\n') + 1);
    // Trimming first keeps a final newline from counting as an extra, empty frame.
    EXPECT_GE(base::Split(base::TrimSpace(stack), '\n').size(), 2u) << msg;
    ASSERT_NE(got->cause(), nullptr);
    EXPECT_EQ(got->cause()->message(), "goroutine panic");
  }
}

TEST(Run, WithoutSinkSwallowsTheFault) {
  bool ran = false;
  // Reaching the check below is itself part of the test, since an escaping exception would end it
  // here.
  safe::Run("polltasks-loop", nullptr, [&] {
    ran = true;
    throw std::logic_error("nobody listens");
  });
  EXPECT_TRUE(ran);
}

TEST(Run, RecordsIntoTheRegisterThroughItsSet) {
  auto reg = lasterror::New();
  safe::Run(
      "reporter-loop", [&](const base::Error& e) { reg->Set(&e); }, [] { throw "boom"; });
  std::string msg = reg->Drain();
  EXPECT_TRUE(base::HasPrefix(msg, "goroutine panic in reporter-loop: boom\n")) << msg;
  // Draining empties the register, so the same fault is not handed out twice.
  EXPECT_EQ(reg->Drain(), "");
}

}  // namespace
}  // namespace tolvanic::safe
