#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "pkg/sys/clock.h"

namespace brantix::ctx {

using Clock = std::chrono::steady_clock;

// The two errors a finished context reports.
absl::Status Canceled();          // "context canceled"
absl::Status DeadlineExceeded();  // "context deadline exceeded"

class Ctx;
class OnDone;
struct Movable;

// A cancellation token with an optional deadline. A child is done when its parent is done, when
// it is cancelled itself, or when its own deadline passes. Safe to use from any thread.
//
// Deadlines are checked lazily (no timer thread): waiters compute their own timeout from
// Deadline(). Cancellation is pushed at once to every live child, wakes WaitUntil, and runs the
// callbacks registered with OnDone, so a wait of any kind can end as soon as its caller gives up.
// Whoever cancels must hold no lock that such a callback takes.
//
// Time is that of the root's clock (the system's steady clock, or one a test moves: see Root),
// inherited by every child: its deadlines and WaitUntil run on it.
class Ctx : public std::enable_shared_from_this<Ctx> {
 public:
  ~Ctx() = default;
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // OK while the context runs; Canceled() or DeadlineExceeded() once it is done.
  absl::Status Err();
  bool Done() { return !Err().ok(); }

  // The earliest deadline of this context and its ancestors, if any (as they are now: a movable
  // deadline may have moved later since).
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or `until` has passed; returns true when done.
  bool WaitUntil(Clock::time_point until);
  void Wait() { WaitUntil(Clock::time_point::max()); }

  // The clock its deadlines are on; waits bounded by them wait on it.
  sys::Clock& clock() const { return *clock_; }

 private:
  friend class Factory;
  friend class OnDone;
  friend Movable WithMovableDeadline(const std::shared_ptr<Ctx>& parent,
                                     std::optional<Clock::time_point> deadline);
  struct Callback {
    std::function<void()> fn;
    std::thread::id runner;  // the thread running fn, once Finish took it
    bool ran = false;
  };
  Ctx(std::shared_ptr<Ctx> parent, std::optional<Clock::time_point> deadline, sys::Clock* clock);
  // Ends the context (and its children) for `why`. Callbacks run only for a cancellation: a
  // deadline is noticed inside Err(), where the caller may hold a lock a callback takes.
  void Finish(const absl::Status& why, bool cancelled);
  // Its own deadline, later (or none) from now on, unless it has passed already.
  void Postpone(std::optional<Clock::time_point> deadline);

  const std::shared_ptr<Ctx> parent_;
  sys::Clock* const clock_;

  mutable std::mutex mu_;
  std::optional<Clock::time_point> deadline_;  // guarded by mu_: its own
  std::condition_variable cv_;
  absl::Status err_;                          // guarded by mu_
  std::vector<std::weak_ptr<Ctx>> children_;  // guarded by mu_
  // Registered and not yet taken by Finish.
  std::list<Callback*> callbacks_;  // guarded by mu_
};

using CtxPtr = std::shared_ptr<Ctx>;
// Cancels its context; may be called from any thread, any number of times.
using CancelFunc = std::function<void()>;

// Runs `fn` once when `ctx` is cancelled (its own cancel or an ancestor's), on the cancelling
// thread; at once, on this thread, when `ctx` is already done (cancelled or past its deadline).
// A deadline that passes later runs nothing: waiters time out on Deadline() themselves.
//
// `fn` must not block for long and must not destroy this OnDone. The destructor unregisters; if
// `fn` is running on another thread meanwhile, it waits for it to return, so whatever `fn` uses
// may be destroyed right after.
class OnDone {
 public:
  OnDone(const CtxPtr& ctx, std::function<void()> fn);
  ~OnDone();
  OnDone(const OnDone&) = delete;
  OnDone& operator=(const OnDone&) = delete;

 private:
  CtxPtr ctx_;
  Ctx::Callback callback_;
  bool registered_ = false;
};

// The empty root: never done, no deadline, on the system's steady clock.
CtxPtr Background();
// A root like Background whose contexts keep the time of `clock` (which must outlive them).
CtxPtr Root(sys::Clock& clock);
std::pair<CtxPtr, CancelFunc> WithCancel(const CtxPtr& parent);
std::pair<CtxPtr, CancelFunc> WithDeadline(const CtxPtr& parent, Clock::time_point deadline);
std::pair<CtxPtr, CancelFunc> WithTimeout(const CtxPtr& parent, Clock::duration timeout);

// A context whose own deadline may move later while it runs, never earlier: work that more
// than one caller waits for, bounded by the latest of their deadlines. `later(d)` moves it to
// `d` when that is later, or takes it away (nullopt); a deadline that has passed stays passed.
// Its children see the move (Deadline() and Err() follow it).
struct Movable {
  CtxPtr ctx;
  CancelFunc cancel;
  std::function<void(std::optional<Clock::time_point>)> later;
};
Movable WithMovableDeadline(const CtxPtr& parent, std::optional<Clock::time_point> deadline);

// The process-wide context and its cancel action.
struct Context {
  CtxPtr Ctx;
  CancelFunc Cancel;
};
Context NewContext(CtxPtr ctx, CancelFunc cancel);

}  // namespace brantix::ctx
