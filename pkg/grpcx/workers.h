#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"

namespace brantix::grpcx {

// Threads that run tasks as they come: an idle thread takes the next task, and when none is idle
// a new one starts (there is no limit: a task never waits for another to end). A thread idle for
// `idle` ends, except the last `keep`, so a burst of calls leaves no crowd of threads behind and
// a steady flow starts none.
class Workers {
 public:
  explicit Workers(std::chrono::steady_clock::duration idle = std::chrono::seconds(60),
                   int keep = 2)
      : idle_after_(idle), keep_(keep) {}
  // Runs the tasks still queued, then waits for every thread.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Submit(std::function<void()> task);

  // Threads alive, and of those waiting for a task (for tests and benchmarks).
  int threads();
  int idle();

 private:
  void Loop();
  // Joins threads that have ended. Called without mu_ held.
  void Reap();

  const std::chrono::steady_clock::duration idle_after_;
  const int keep_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_ ABSL_GUARDED_BY(mu_);
  std::map<std::thread::id, std::thread> threads_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> ended_ ABSL_GUARDED_BY(mu_);
  int idle_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace brantix::grpcx
