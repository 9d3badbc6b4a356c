// Stopwatch.cpp - stopwatch and process clock over the platform's performance counter.
#include "diagnostics/Stopwatch.h"

#include "diagnostics/Platform.h"

namespace Varn {
namespace {

uint64_t Frequency() {
  static const uint64_t frequency = Platform::PerformanceFrequency();
  return frequency;
}

uint64_t Now() {
  // A counter value of 0 would read as "not running"; the counter never starts there in practice.
  uint64_t now = Platform::PerformanceCounter();
  return now ? now : 1;
}

}  // namespace

void Stopwatch::Start() {
  if (!start_) start_ = Now();
}

void Stopwatch::Stop() {
  if (!start_) return;
  accumulated_ += Now() - start_;
  start_ = 0;
}

int64_t Stopwatch::ElapsedMilliseconds() const {
  uint64_t ticks = accumulated_ + (start_ ? Now() - start_ : 0);
  return static_cast<int64_t>(static_cast<double>(ticks) * 1000.0 / static_cast<double>(Frequency()));
}

double SecondsSinceStart() {
  static const uint64_t first = Platform::PerformanceCounter();
  return static_cast<double>(Platform::PerformanceCounter() - first) /
         static_cast<double>(Frequency());
}

}  // namespace Varn
