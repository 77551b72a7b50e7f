#include <gtest/gtest.h>

#include <atomic>

#include "common/toolkit/Time.h"

namespace {
std::atomic<int64_t> g_fake_ns{0};

void FakeClock(clockid_t, struct timespec* ts) {
  int64_t ns = g_fake_ns.load();
  ts->tv_sec = ns / 1000000000;
  ts->tv_nsec = ns % 1000000000;
}

class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake_ns = 10'999'999'999;  // nanoseconds that borrow across the second boundary
    Time::SetClockSource(FakeClock);
  }
  void TearDown() override { Time::SetClockSource(nullptr); }
};
}  // namespace

TEST(TimePrint, Table) {
  struct Case {
    unsigned micros;
    const char* text;
  } cases[] = {
      {0, "0us"},        {999, "999us"},      {1000, "1ms"},
      {1999, "1ms"},     {999999, "999ms"},   {1000000, "1.0s"},
      {1999999, "1.9s"}, {12345678, "12.3s"}, {4294967295u, "4294.9s"},
  };
  for (const Case& c : cases) EXPECT_EQ(Time::Print(c.micros), c.text) << c.micros;
}

TEST_F(FakeClockTest, ElapsedAcrossSecondBoundaryTruncates) {
  TimeFine fine;
  Time coarse;
  EXPECT_EQ(fine.ElapsedMS(), 0u);
  EXPECT_EQ(fine.ElapsedMicro(), 0u);
  // Seconds and nanoseconds are converted apart and each truncated toward zero, so a negative
  // nanosecond difference rounds the whole up by at most one unit.
  g_fake_ns += 1'500'999;
  EXPECT_EQ(fine.ElapsedMS(), 2u);
  EXPECT_EQ(fine.ElapsedMicro(), 1501u);
  EXPECT_EQ(coarse.ElapsedMicro(), 1501u);
  g_fake_ns += 3'000'000'000;
  EXPECT_EQ(fine.ElapsedMS(), 3002u);
  g_fake_ns += 998'499'001;  // exactly 4 s after the start
  EXPECT_EQ(fine.ElapsedMicro(), 4000000u);
  fine.SetToNow();
  EXPECT_EQ(fine.ElapsedMicro(), 0u);
}

TEST(TimeReal, FineClockAdvancesMonotonically) {
  TimeFine t;
  uint32_t a = t.ElapsedMicro();
  uint32_t b = t.ElapsedMicro();
  EXPECT_LE(a, b);
  EXPECT_LT(t.ElapsedMS(), 1000u);
}
