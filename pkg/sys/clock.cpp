#include "pkg/sys/clock.h"

namespace brantix::sys {

std::chrono::system_clock::time_point Clock::Wall() { return std::chrono::system_clock::now(); }

namespace {

class Real final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point until) override {
    // The largest time point means no deadline, so only a notification ends the wait.
    if (until == time_point::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, until);
    }
  }
};

}  // namespace

Clock& RealClock() {
  // Never deleted, so the reference stays valid during static destruction.
  static Real* clock = new Real();
  return *clock;
}

}  // namespace brantix::sys
