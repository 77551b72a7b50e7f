/*
 * Checks that a failed Assert logs its message and then returns to the caller, even with no logger
 * set.
 */
#include "common/toolkit/Assert.h"

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

TEST(AssertTest, LogsOnlyAFalseConditionAndGoesOn) {
  LogCapture log(kLogInfo);
  Assert(true, "kept quiet");
  Assert(false, "Wont reach here");
  Assert(false, "");
  std::string text = log.Read();
  EXPECT_EQ(text.find("kept quiet"), std::string::npos);
  EXPECT_EQ(log.Count("Unexpected condition Wont reach here"), 1u);
  // Two, because the first failure's text also contains this prefix and an empty message still
  // logs it.
  EXPECT_EQ(log.Count("Unexpected condition"), 2u);
  EXPECT_NE(text.find("Assert"), std::string::npos);
}

TEST(AssertTest, NoLoggerIsHarmless) {
  Logger::logger_.reset();
  Assert(false, "nobody listens");
  // Reaching this point without a crash is the whole check.
  SUCCEED();
}
