// Assertions on Result/Status values that print the error's message when they fail.
#pragma once

#include <gtest/gtest.h>

// The const reference keeps a temporary result alive until its error is printed, and expr is
// evaluated once. A failure returns from the enclosing function, which must therefore return void.
#define ASSERT_OK(expr)                                                 \
  do {                                                                  \
    const auto& tolvanic_r_ = (expr);                                   \
    ASSERT_TRUE(tolvanic_r_.has_value()) << tolvanic_r_.error().message(); \
  } while (0)

// Carries on after a failure, so later lines cannot assume a value.
#define EXPECT_OK(expr)                                                 \
  do {                                                                  \
    const auto& tolvanic_r_ = (expr);                                   \
    EXPECT_TRUE(tolvanic_r_.has_value()) << tolvanic_r_.error().message(); \
  } while (0)
