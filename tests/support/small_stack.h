// Running code on a thread with a small stack, so a test shows that reading hostile input
// does not recurse once per level of its nesting.
#pragma once

#include <cstddef>
#include <functional>

namespace tolvanic::testing {

// A quarter of a MiB: a 32nd of the usual 8 MiB, and far less than copying a value nested
// 10,000 deep takes; nothing that walks input iteratively comes near it.
inline constexpr size_t kSmallStack = 256 << 10;

// Runs `body` on a new thread whose stack is `bytes` large and waits for it to end. A body
// that overflows that stack kills the test program with SIGSEGV.
void RunOnSmallStack(const std::function<void()>& body, size_t bytes = kSmallStack);

}  // namespace tolvanic::testing
