#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>

#include "pkg/sys/clock.h"

namespace brantix::testing {

// A clock that moves only when the test moves it. A wait on it ends when it is notified as any
// wait does, or when Advance reaches its time: Advance wakes every waiter itself, nothing polls.
class FakeClock final : public sys::Clock {
 public:
  time_point Now() override { return time_point(std::chrono::nanoseconds(now_ns_.load())); }

  void Advance(duration d) {
    {
      std::lock_guard lock(mu_);
      waiting_at_move_ = static_cast<int>(waiters_.size());
    }
    now_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // Each waiter is woken under its own lock, so that one about to wait cannot miss it. Its
    // lock is only tried (its holder may be registering with us): the round is repeated until
    // every waiter of this move was reached or has left.
    const uint64_t move = ++moves_;
    for (;;) {
      bool pending = false;
      {
        std::lock_guard lock(mu_);
        for (Waiter& w : waiters_) {
          if (w.reached >= move) continue;
          if (!w.mutex->try_lock()) {
            pending = true;
            continue;
          }
          w.reached = move;
          w.cv->notify_all();
          w.mutex->unlock();
        }
      }
      if (!pending) return;
      std::this_thread::yield();
    }
  }

  // Waits (a bounded while of real time) until as many threads wait on the clock since its last
  // move as waited before it: each thread the move woke has done what it made due and waits
  // again. False after `limit`.
  bool Settle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return settled_.wait_for(lock, limit, [this] {
      int since = 0;
      for (const Waiter& w : waiters_) since += w.since >= moves_.load() ? 1 : 0;
      return since >= waiting_at_move_;
    });
  }

  // Threads waiting on the clock now.
  int Waiters() {
    std::lock_guard lock(mu_);
    return static_cast<int>(waiters_.size());
  }

  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point until) override {
    std::list<Waiter>::iterator me;
    {
      std::lock_guard g(mu_);
      me = waiters_.insert(waiters_.end(), Waiter{lock.mutex(), &cv, moves_.load(), moves_.load()});
      settled_.notify_all();
    }
    if (Now() < until) cv.wait(lock);
    std::lock_guard g(mu_);
    waiters_.erase(me);
  }

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    uint64_t reached;  // the last move that woke it (or that came before it waited)
    uint64_t since;    // the last move before it began to wait
  };
  // Far from zero, so that a time before the start is still a time.
  std::atomic<int64_t> now_ns_{int64_t{1'000'000} * 1'000'000'000};
  std::atomic<uint64_t> moves_{0};
  std::mutex mu_;
  std::list<Waiter> waiters_;  // guarded by mu_
  int waiting_at_move_ = 0;    // guarded by mu_
  std::condition_variable settled_;
};

}  // namespace brantix::testing
