#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/loop.h"
#include "pkg/sys/offload.h"

namespace brantix::sys {

// Runs `task` every `period`, timed by `clock`: the shape of a part whose only job is to look at
// something now and then. The first run is one period after Start, or at once with `at_start`.
// Given a `loop`, the task is a timer on it (a task that is quick, on the loop's clock), or, when
// it is `slow`, the timer hands it to a thread that lives only while it runs (Offload: a run
// never overlaps the one before, and one that falls due meanwhile follows it). Else it runs on a
// thread of its own.
class Periodic {
 public:
  Periodic(std::string name, Clock::duration period, std::function<void()> task,
           Clock* clock = &RealClock(), bool at_start = false, Loop* loop = nullptr,
           bool slow = false)
      : name_(std::move(name)),
        task_(std::move(task)),
        clock_(clock),
        at_start_(at_start),
        loop_(loop),
        slow_(slow),
        period_(period) {}
  ~Periodic() { Stop(); }
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // Starts the thread (or sets the timer), or says why there is none.
  absl::Status Start();
  // Stops the thread once a run in progress has ended. Idempotent; a Periodic that never
  // started stops at once.
  void Stop();
  // Runs every `period` from now on.
  void SetPeriod(Clock::duration period);
  // Told, on the loop's thread, when a slow task's run could not start (no thread for it); the
  // next run tries again. Set before Start.
  void OnRunFailed(std::function<void(const absl::Status&)> failed) {
    on_run_failed_ = std::move(failed);
  }

 private:
  void Run();
  // The loop's timer, from `first` on.
  void Arm(Clock::time_point first);

  const std::string name_;
  const std::function<void()> task_;
  Clock* const clock_;
  const bool at_start_;
  Loop* const loop_;
  const bool slow_;
  std::unique_ptr<Offload> offload_;  // a slow task's runs, while started
  std::function<void(const absl::Status&)> on_run_failed_;
  Loop::Id timer_ = 0;  // guarded by mu_: the loop's timer, while started
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::duration period_;  // guarded by mu_
  bool reset_ = false;      // guarded by mu_: the period changed, count anew
  bool stopping_ = false;   // guarded by mu_
  std::thread thread_;
};

}  // namespace brantix::sys
