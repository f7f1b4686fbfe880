#pragma once

#include <atomic>
#include <chrono>

#include "pkg/sys/clock.h"

namespace brantix::testing {

// A clock that moves only when the test moves it. Waiters on it look at the time again every
// millisecond of real time, so a move reaches them without the test knowing who waits.
class FakeClock final : public sys::Clock {
 public:
  time_point Now() override { return time_point(std::chrono::nanoseconds(now_ns_.load())); }
  void Advance(duration d) {
    now_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point until) override {
    if (Now() < until) cv.wait_for(lock, std::chrono::milliseconds(1));
  }

 private:
  // Far from zero, so that a time before the start is still a time.
  std::atomic<int64_t> now_ns_{int64_t{1'000'000} * 1'000'000'000};
};

}  // namespace brantix::testing
