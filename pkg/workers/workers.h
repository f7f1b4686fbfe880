#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "absl/status/status.h"
#include "pkg/sys/clock.h"

namespace brantix::workers {

// Threads that run tasks as they come: an idle thread takes the next task, and when none is idle
// a new one starts, up to the limit SetLimit sets (none at first); at the limit a task waits for
// the next thread to end its task. A thread idle for `idle` ends, except the last `keep`, so a
// burst leaves no crowd of threads behind and a steady flow starts none.
//
// A task that hands work on before it returns (a call that lets the next call in) would
// otherwise start a thread each time, since its own thread is not idle yet: with the caller's
// bound on concurrent tasks as the limit, the threads stay within that bound.
//
// Each thread runs on a stack the pool maps itself, with a guard page below it, and unmaps when
// the thread has been joined: a burst's stacks go back to the system instead of into the C
// library's cache of stacks. When a thread ends for idleness, the heap's free pages are given
// back as well.
class Workers {
 public:
  explicit Workers(std::chrono::steady_clock::duration idle = std::chrono::seconds(60),
                   int keep = 2, size_t stack_size = 1 << 20, sys::Clock* clock = &sys::RealClock())
      : idle_after_(idle), keep_(keep), stack_size_(stack_size), clock_(clock) {}
  // Runs the tasks still queued, then waits for every thread.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Hands `task` to an idle thread, or to a new one. Fails, naming what was missing, when no
  // thread could be started (the task then never runs): a full task or memory limit must fail
  // one call, not the process.
  absl::Status Submit(std::function<void()> task);

  // At most `max_threads` threads from now on (0: no limit); threads above it are not ended.
  void SetLimit(int max_threads);

  // Threads alive, and of those waiting for a task (for tests and benchmarks).
  int threads();
  int idle();

 private:
  struct Thread {
    Workers* pool = nullptr;
    pthread_t id{};
    void* mapping = nullptr;  // the stack with its guard page
    size_t mapped = 0;
  };
  static void* Main(void* arg);
  void Loop(Thread* self);
  // Joins threads that have ended and unmaps their stacks. Called without mu_ held.
  void Reap();
  static void Release(Thread* t);

  const std::chrono::steady_clock::duration idle_after_;
  const int keep_;
  const size_t stack_size_;
  sys::Clock* const clock_;  // idleness is counted on it
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::list<Thread> threads_;                // guarded by mu_
  std::vector<Thread> ended_;                // guarded by mu_
  int idle_ = 0;                             // guarded by mu_
  int limit_ = 0;                            // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
};

}  // namespace brantix::workers
