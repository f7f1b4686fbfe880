#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>

#include "grpcpp/support/status.h"

namespace brantix::calls {

// Control calls take their places in lanes of their own, so that a short call never waits for a
// place behind long ones: power calls (OperationVM, one bounded virsh run) and script calls (the
// rest). Each lane is an Admission with its own bounds.
enum class Lane { kScript = 0, kPower = 1 };
inline constexpr int kLanes = 2;
Lane LaneOf(std::string_view method);
std::string_view LaneName(Lane lane);

// Bounds the control calls in progress: at most `max_running` run at once (each may run a
// program: a thread, a process and a few descriptors); up to `max_queued` more wait for a place
// in arrival order, each until its caller gives up or its deadline passes; a call beyond both is
// refused at once with RESOURCE_EXHAUSTED "too many calls in progress". A call below the bound
// never waits for another, however long that one runs.
class Admission {
 public:
  struct Limits {
    int max_running = 0;  // 0: no bound
    int max_queued = 0;
  };

  // A call as admission sees it.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // It may run now. False when it could not be started (it has then ended itself): its place
    // goes to the next waiter.
    virtual bool Start() = 0;
    // It will not run: end it with `status`.
    virtual void Drop(const grpc::Status& status) = 0;
    // Whether it had to wait for its place (read once Start or Drop was called).
    bool waited() const { return waited_; }

   private:
    friend class Admission;
    std::optional<std::list<Waiter*>::iterator> queued_;  // guarded by the admission's lock
    bool waited_ = false;                                 // set under the admission's lock
  };

  explicit Admission(Limits limits) : limits_(limits) {}

  // Called after every change of what runs or waits (outside the admission's lock). Set before
  // the first call.
  void OnChange(std::function<void()> f) { on_change_ = std::move(f); }

  // Starts `w` now (on this thread), queues it, or drops it.
  void Enter(Waiter* w);
  // A call that was started has ended: the next waiter, if any, starts on this thread.
  void Leave();
  // The caller of `w` gave up: if it still waits, it is dropped with `status` (true); a call
  // that runs already is left alone (false).
  bool Withdraw(Waiter* w, const grpc::Status& status);
  // Drops every waiting call with `status` (a forced stop).
  void DropAll(const grpc::Status& status);
  // From now on no call is admitted: those waiting and those that come are dropped with
  // `status` (the agent stops). Calls that run go on.
  void Close(const grpc::Status& status);

  // New bounds from now on (a reload): calls that run go on; waiters start while the new bound
  // has room; a smaller queue keeps those already in it.
  void SetLimits(Limits limits);
  Limits limits();
  int running();
  int queued();
  // What else counts against the queue's bound: operations waiting in another line (their VM's
  // turn), so that both lines together hold at most max_queued. Set before the first Enter; it is
  // called with the admission's lock held and must not take a lock of its own.
  void CountAlso(std::function<int()> elsewhere) { elsewhere_ = std::move(elsewhere); }
  // queued(), read without the lock (for the other line's bound).
  int queued_now() const { return queued_now_.load(); }
  // Whether one more call may wait beside those queued here and `elsewhere` others (the other
  // line's): the bound the other line applies to its own waiters.
  bool HasRoom(int elsewhere);

 private:
  void Changed() {
    if (on_change_) on_change_();
  }

  std::function<void()> on_change_;
  std::mutex mu_;
  Limits limits_;                   // guarded by mu_
  int running_ = 0;                 // guarded by mu_
  std::list<Waiter*> queue_;        // guarded by mu_
  std::atomic<int> queued_now_{0};  // queue_.size(), written under mu_
  std::function<int()> elsewhere_;
  std::optional<grpc::Status> closed_;  // guarded by mu_
};

inline constexpr char kTooManyCalls[] = "too many calls in progress";

}  // namespace brantix::calls
