#include "pkg/sys/periodic.h"

#include "pkg/sys/thread.h"

namespace brantix::sys {

absl::Status Periodic::Start() {
  absl::StatusOr<std::thread> t = StartThread(name_, [this] { Loop(); });
  if (!t.ok()) return t.status();
  thread_ = *std::move(t);
  return absl::OkStatus();
}

void Periodic::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Periodic::SetPeriod(Clock::duration period) {
  std::lock_guard lock(mu_);
  period_ = period;
  reset_ = true;
  cv_.notify_all();
}

void Periodic::Loop() {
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
    next += period_;
    if (next <= clock_->Now()) next = clock_->Now() + period_;  // runs missed are not made up
    lock.unlock();
    task_();
    lock.lock();
  }
}

}  // namespace brantix::sys
