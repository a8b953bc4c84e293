/*
 * Runs a callable on a pthread with a chosen stack size and joins it; std::thread has no setting
 * for that size.
 */
#include "support/small_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace tolvanic::testing {
namespace {

void* runBody(void* body) {
  (*static_cast<const std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace

void RunOnSmallStack(const std::function<void()>& body, size_t bytes) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  // Fails with EINVAL below PTHREAD_STACK_MIN, and body then never runs.
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // The body is passed by address, not copied; the join below keeps the caller's object alive long
  // enough.
  int started =
      ::pthread_create(&thread, &attr, runBody, const_cast<std::function<void()>*>(&body));
  ::pthread_attr_destroy(&attr);
  ASSERT_EQ(started, 0);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
}

}  // namespace tolvanic::testing
