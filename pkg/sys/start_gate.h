#pragma once

#include <condition_variable>
#include <mutex>

namespace brantix::sys {

// Lets new work start until it is closed. A start is framed by Enter (false once closed: the work
// must not start) and Leave; Close waits for the starts in progress, so that once it returns
// nothing starts any more. What started before keeps running.
class StartGate {
 public:
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++starting_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--starting_ == 0) cv_.notify_all();
  }
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.wait(lock, [this] { return starting_ == 0; });
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  int starting_ = 0;     // guarded by mu_
};

// What a start refused by a closed gate fails with.
inline constexpr char kStopping[] = "the agent is stopping";

}  // namespace brantix::sys
