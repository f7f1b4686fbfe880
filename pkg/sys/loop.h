#pragma once

#include <sys/epoll.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/fd.h"

namespace brantix::sys {

// An event loop: descriptors that become ready, timers, and work posted from other threads, each
// run as a callback on the one thread that runs the loop. Nothing slow belongs on it: a callback
// that has slow work hands it to a worker, which posts the result back.
//
// Sources and timers are named by ids that are never reused. Remove may be called from any
// thread: when it returns, the callback is not running and never runs again (called from the
// callback itself, it returns at once and the callback finishes). Callbacks may add and remove
// sources and timers, their own included.
//
// A wait that fails (epoll_wait) is told once to every OnFailure callback, on the loop's thread,
// which then tries again every kRetry until the wait works (told with an OK status) or Quit.
class Loop {
 public:
  using Id = uint64_t;
  using time_point = Clock::time_point;
  // A timer's callback: the time it fires next, or none to end it.
  using Fire = std::function<std::optional<time_point>()>;
  // The wait, epoll_wait(2) unless a test gives one that fails.
  using WaitFunction = int (*)(int, epoll_event*, int, int);

  static constexpr std::chrono::milliseconds kRetry{100};

  explicit Loop(Clock& clock = RealClock(), WaitFunction wait = ::epoll_wait)
      : clock_(clock), wait_(wait) {}
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The epoll and wake-up descriptors; or why there are none.
  absl::Status Open();

  // Runs the loop on the calling thread until Quit.
  void Run();
  // Starts a thread named `name` that runs the loop, for a loop of one component's own; Quit
  // then also joins it.
  absl::Status RunOnThread(std::string_view name);
  // Ends Run after the callback in progress (the thread's, joined, for RunOnThread). Any thread
  // but the loop's own, when it runs on a thread of its own.
  void Quit();
  // Whether the calling thread is the one running the loop.
  bool InLoop() const;

  // `ready` runs with the ready events (EPOLLIN, ...) whenever `fd` has one of `events`.
  absl::StatusOr<Id> Watch(int fd, uint32_t events, std::function<void(uint32_t)> ready);
  // `fire` runs at `at` on the loop's clock, and again whenever it returns a time.
  Id AddTimer(time_point at, Fire fire);
  // Sets a timer to fire at `at` instead (from its own callback too: the time it returns is then
  // not taken); nothing for an id that is gone.
  void Rearm(Id timer, time_point at);
  // A source or a timer; nothing for an id that is gone.
  void Remove(Id id);
  // `fn` runs on the loop's thread soon, in the order posted.
  void Post(std::function<void()> fn);
  // `failed` runs when the wait fails, and with an OK status when it works again.
  Id OnFailure(std::function<void(const absl::Status&)> failed);

 private:
  struct Source {
    int fd = -1;  // -1: a timer or a failure callback
    std::shared_ptr<std::function<void(uint32_t)>> ready;
    std::optional<time_point> at;
    uint64_t armed = 0;  // counts Rearm calls
    std::shared_ptr<Fire> fire;
    std::shared_ptr<std::function<void(const absl::Status&)>> failed;
  };
  void Wake();
  void RunPosted();
  void RunTimers();
  void TellFailure(const absl::Status& s);
  int Timeout();
  // Runs `fn`, the callback of the source marked running: Remove waits for it from other threads.
  template <typename F>
  void AsSource(F&& fn);

  Clock& clock_;
  const WaitFunction wait_;
  Fd epoll_, wake_;
  std::thread thread_;  // RunOnThread's
  mutable std::mutex mu_;
  std::condition_variable idle_;               // a callback ended
  std::map<Id, Source> sources_;               // guarded by mu_
  std::vector<std::function<void()>> posted_;  // guarded by mu_
  Id next_id_ = 1;                             // guarded by mu_
  Id running_ = 0;                             // guarded by mu_: the source whose callback runs
  bool quit_ = false;                          // guarded by mu_
  std::thread::id loop_thread_;                // guarded by mu_
};

}  // namespace brantix::sys
