#include "pkg/sys/offload.h"

#include <utility>

#include "pkg/sys/thread.h"

namespace brantix::sys {

absl::Status Offload::Run(std::function<void()> task) {
  std::thread ended;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return absl::CancelledError(name_ + " has stopped");
    waiting_ = std::move(task);
    if (running_) return absl::OkStatus();  // the running thread takes it next
    // The thread of the task before has left its loop (running_ is false): joined below.
    ended = std::exchange(thread_, std::thread());
    absl::StatusOr<std::thread> t = StartThread(name_, [this] { Main(); });
    if (!t.ok()) {
      waiting_ = nullptr;
      if (ended.joinable()) thread_ = std::move(ended);
      return t.status();
    }
    running_ = true;
    thread_ = *std::move(t);
  }
  if (ended.joinable()) ended.join();
  return absl::OkStatus();
}

void Offload::Main() {
  std::unique_lock lock(mu_);
  while (waiting_ && !stopped_) {
    std::function<void()> task = std::exchange(waiting_, nullptr);
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the next, off the lock
    lock.lock();
  }
  running_ = false;
}

void Offload::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    waiting_ = nullptr;
    t = std::exchange(thread_, std::thread());
  }
  if (t.joinable()) t.join();
}

bool Offload::busy() {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace brantix::sys
