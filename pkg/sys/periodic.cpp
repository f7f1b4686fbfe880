/*
 * Runs task_ again and again, either as a timer on loop_, whose callback returns its next due
 * time, or on a thread that sleeps in Run between runs. A slow timer task goes through offload_.
 * mu_ guards the period, timer id and flags; task_ is called without it.
 */
#include "pkg/sys/periodic.h"

#include <utility>

#include "pkg/sys/thread.h"

namespace brantix::sys {

// Call with mu_ held: a timer firing at once then cannot get past reading period_ before timer_ is
// stored.
void Periodic::Arm(Clock::time_point first) {
  timer_ =
      loop_->AddTimer(first, [this, next = first]() mutable -> std::optional<Clock::time_point> {
        if (offload_) {
          absl::Status s = offload_->Run(task_);
          if (!s.ok() && !absl::IsCancelled(s) && on_run_failed_) on_run_failed_(s);
        } else {
          task_();
        }
        Clock::duration period;
        {
          std::lock_guard lock(mu_);
          period = period_;
        }
        next += period;
        const Clock::time_point now = clock_->Now();
        if (next <= now) next = now + period;  // runs missed are not made up
        return next;
      });
}

absl::Status Periodic::Start() {
  if (loop_ != nullptr) {
    std::lock_guard lock(mu_);
    stopping_ = false;
    if (slow_) offload_ = std::make_unique<Offload>(name_);
    Arm(at_start_ ? clock_->Now() : clock_->Now() + period_);
    return absl::OkStatus();
  }
  absl::StatusOr<std::thread> t = StartThread(name_, [this] { Run(); });
  if (!t.ok()) return t.status();
  thread_ = *std::move(t);
  return absl::OkStatus();
}

void Periodic::Stop() {
  Loop::Id timer = 0;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    timer = std::exchange(timer_, 0);
  }
  // Off the lock, since Remove waits for a callback in progress, which itself takes mu_.
  if (timer != 0) loop_->Remove(timer);
  if (offload_) offload_->Stop();  // once the timer cannot hand it another run
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Periodic::SetPeriod(Clock::duration period) {
  Loop::Id timer = 0;
  {
    std::lock_guard lock(mu_);
    period_ = period;
    reset_ = true;
    cv_.notify_all();
    if (loop_ == nullptr) return;
    timer = std::exchange(timer_, 0);
  }
  // The loop's timer counts anew (removed without the lock: its task may be running).
  if (timer != 0) loop_->Remove(timer);
  // Stop or another SetPeriod may have run while the lock was free; a timer set now would outlive
  // the stop or double the runs.
  std::lock_guard lock(mu_);
  if (timer != 0 && !stopping_ && timer_ == 0) Arm(clock_->Now() + period_);
}

void Periodic::Run() {
  std::unique_lock lock(mu_);
  Clock::time_point next = at_start_ ? clock_->Now() : clock_->Now() + period_;
  while (!stopping_) {
    if (reset_) {
      reset_ = false;
      next = clock_->Now() + period_;
    }
    if (clock_->Now() < next) {
      clock_->WaitUntil(lock, cv_, next);
      continue;
    }
    // Advanced before the task, so its length does not shift the schedule: with period 10, a run
    // due at 100 that ends at 125 is followed at once by the one due at 110, then by one at 135.
    next += period_;
    if (next <= clock_->Now()) next = clock_->Now() + period_;  // runs missed are not made up
    lock.unlock();
    task_();
    lock.lock();
  }
}

}  // namespace brantix::sys
