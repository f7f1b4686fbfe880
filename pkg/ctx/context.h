#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"

namespace brantix::ctx {

using Clock = std::chrono::steady_clock;

// The two errors a finished context reports.
absl::Status Canceled();          // "context canceled"
absl::Status DeadlineExceeded();  // "context deadline exceeded"

class Ctx;
using Probe = std::function<absl::Status()>;

// A cancellation token with an optional deadline. A child is done when its parent is done, when
// it is cancelled itself, or when its own deadline passes. Safe to use from any thread.
//
// Deadlines are checked lazily (no timer thread): waiters compute their own timeout from
// Deadline(). Cancellation is pushed to every live child and wakes waiters at once.
class Ctx : public std::enable_shared_from_this<Ctx> {
 public:
  ~Ctx();
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // OK while the context runs; Canceled() or DeadlineExceeded() once it is done.
  absl::Status Err();
  bool Done() { return !Err().ok(); }

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // True when some ancestor learns of cancellation only by being asked (see WithProbe), so a
  // waiter has to call Err() now and then instead of relying on a wake-up.
  bool NeedsPolling() const { return polled_; }

  // Blocks until the context is done or `until` has passed; returns true when done.
  bool WaitUntil(Clock::time_point until);
  void Wait() { WaitUntil(Clock::time_point::max()); }

  // A descriptor that becomes readable once the context has been cancelled (not by its deadline:
  // pollers time out on Deadline() themselves). Created on first use, owned by the context.
  int NotifyFd();

 private:
  friend class Factory;
  Ctx(std::shared_ptr<Ctx> parent, std::optional<Clock::time_point> deadline, Probe probe);
  void Finish(const absl::Status& why);

  const std::shared_ptr<Ctx> parent_;
  const std::optional<Clock::time_point> deadline_;
  const Probe probe_;
  const bool polled_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  absl::Status err_ ABSL_GUARDED_BY(mu_);
  std::vector<std::weak_ptr<Ctx>> children_ ABSL_GUARDED_BY(mu_);
  int event_fd_ ABSL_GUARDED_BY(mu_) = -1;
};

using CtxPtr = std::shared_ptr<Ctx>;
// Cancels its context; may be called from any thread, any number of times.
using CancelFunc = std::function<void()>;

// The empty root: never done, no deadline.
CtxPtr Background();
std::pair<CtxPtr, CancelFunc> WithCancel(const CtxPtr& parent);
std::pair<CtxPtr, CancelFunc> WithDeadline(const CtxPtr& parent, Clock::time_point deadline);
std::pair<CtxPtr, CancelFunc> WithTimeout(const CtxPtr& parent, Clock::duration timeout);
// A child, with an optional deadline, that is also done once `probe` returns an error (which
// becomes its error). The probe runs on the thread that asks (Err()) after the deadline has been
// checked; it must be cheap and thread-safe.
std::pair<CtxPtr, CancelFunc> WithProbe(const CtxPtr& parent, Probe probe,
                                        std::optional<Clock::time_point> deadline = std::nullopt);

// The process-wide context and its cancel action.
struct Context {
  CtxPtr Ctx;
  CancelFunc Cancel;
};
Context NewContext(CtxPtr ctx, CancelFunc cancel);

}  // namespace brantix::ctx
