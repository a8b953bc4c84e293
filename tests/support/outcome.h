// Table-test checks of a Result or Status against the outcome a case expects, and a
// transport for exchange tests (real loopback HTTP, no waits between attempts).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "httputil/request.h"

namespace tolvanic::testing {

// Expects success when `want` is nullptr; otherwise an error whose message is `want`, or
// starts with it when `want` ends in '*'.
template <class R>
void ExpectOutcome(const R& result, const char* want) {
  if (want == nullptr) {
    if (!result) ADD_FAILURE() << "unexpected error: " << result.error().message();
    return;
  }
  if (result) {
    ADD_FAILURE() << "expected the error " << want;
    return;
  }
  std::string w = want;
  const std::string& got = result.error().message();
  if (w.ends_with('*')) {
    EXPECT_TRUE(got.starts_with(w.substr(0, w.size() - 1))) << got;
  } else {
    EXPECT_EQ(got, w);
  }
}

// Returns a transport with real clients of the given time limit that does not wait between
// attempts, so retry tests run at once.
inline httputil::Transport NoWaits(std::chrono::milliseconds timeout = httputil::kExchangeTimeout) {
  return {[timeout] { return std::make_unique<sys::Client>(timeout); },
          [](std::chrono::nanoseconds) {}};
}

}  // namespace tolvanic::testing
