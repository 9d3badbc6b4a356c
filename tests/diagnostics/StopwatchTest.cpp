// StopwatchTest.cpp - accumulation of intervals.
#include "diagnostics/Stopwatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace Varn {
namespace {

void Sleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// A stopped watch keeps its time; starting again adds the next interval.
TEST(Stopwatch, AccumulatesIntervals) {
  Stopwatch watch;
  EXPECT_EQ(watch.ElapsedMilliseconds(), 0);
  watch.Start();
  Sleep(20);
  watch.Stop();
  int64_t first = watch.ElapsedMilliseconds();
  EXPECT_GE(first, 20);
  Sleep(20);
  EXPECT_EQ(watch.ElapsedMilliseconds(), first) << "time passed while stopped was counted";
  watch.Start();
  watch.Start();  // a second start does not restart the interval
  Sleep(20);
  EXPECT_GE(watch.ElapsedMilliseconds(), first + 20) << "a running interval is read live";
  watch.Stop();
  EXPECT_GE(watch.ElapsedMilliseconds(), first + 20);
}

TEST(Stopwatch, ProcessClockMovesForward) {
  double start = SecondsSinceStart();
  Sleep(5);
  EXPECT_GT(SecondsSinceStart(), start);
}

}  // namespace
}  // namespace Varn
