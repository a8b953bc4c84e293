// Assertions shared by the collector tests: a whole result, and a parsed number or its error.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "collector/collector.h"

namespace tolvanic::collector {

// Expects every field of the result but the timestamp.
inline void ExpectResult(const MonitorResult& r, std::string_view monitor, std::string_view status,
                         const ResultValue& value, std::string_view error = "") {
  EXPECT_EQ(r.Monitor, monitor);
  EXPECT_EQ(r.Status, status);
  EXPECT_EQ(r.Value, value);
  EXPECT_EQ(r.Error, error);
}

// Expects the number when `error` is empty, else exactly that error message.
template <class T>
void ExpectParsed(const base::Result<T>& got, double want, std::string_view error) {
  if (error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_DOUBLE_EQ(static_cast<double>(*got), want);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), error);
  }
}

}  // namespace tolvanic::collector
