#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "pkg/sys/clock.h"

namespace brantix::sys {

// Runs `task` every `period` on a thread of its own, timed by `clock`: the shape of a part whose
// only job is to look at something now and then. The first run is one period after Start, or at
// once with `at_start`.
class Periodic {
 public:
  Periodic(std::string name, Clock::duration period, std::function<void()> task,
           Clock* clock = &RealClock(), bool at_start = false)
      : name_(std::move(name)),
        task_(std::move(task)),
        clock_(clock),
        at_start_(at_start),
        period_(period) {}
  ~Periodic() { Stop(); }
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // Starts the thread, or says why there is none.
  absl::Status Start();
  // Stops the thread once a run in progress has ended. Idempotent; a Periodic that never
  // started stops at once.
  void Stop();
  // Runs every `period` from now on.
  void SetPeriod(Clock::duration period);

 private:
  void Loop();

  const std::string name_;
  const std::function<void()> task_;
  Clock* const clock_;
  const bool at_start_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::duration period_;  // guarded by mu_
  bool reset_ = false;      // guarded by mu_: the period changed, count anew
  bool stopping_ = false;   // guarded by mu_
  std::thread thread_;
};

}  // namespace brantix::sys
