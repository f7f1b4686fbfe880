#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brantix::sys {

// The time a part of the agent schedules by, and its waits: the seam where tests put a clock
// they move themselves.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // The wall-clock time: what entries, reports and gRPC deadlines are stamped with. Schedules
  // never wait on it.
  virtual std::chrono::system_clock::time_point Wall();
  // Waits on `cv` (with `lock` held) until it is notified or `until` has come on this clock.
  // May return early: callers look again at what they wait for.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         time_point until) = 0;
};

// The steady clock of the system.
Clock& RealClock();

// The system's clocks, read through RealClock, for code that is handed no Clock of its own.
inline Clock::time_point SteadyNow() { return RealClock().Now(); }
inline std::chrono::system_clock::time_point WallNow() { return RealClock().Wall(); }

}  // namespace brantix::sys
