#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "grpcpp/support/status.h"

namespace brantix::grpcx {

// One operation per VM at a time, in arrival order: an operation takes its VM's turn before it
// runs anything and gives it back when it has ended. A waiting operation holds no thread; it
// leaves the line at once when its callers give up (Withdraw). Operations on different VMs do
// not wait for each other; one with an empty key waits for nothing. The operations waiting are
// bounded.
class VmTurns {
 public:
  // At most `max_waiting` operations wait at once (-1: no bound); one more is refused
  // RESOURCE_EXHAUSTED "too many calls in progress".
  explicit VmTurns(int max_waiting = -1) : max_waiting_(max_waiting) {}
  // What else counts against the bound: operations waiting in another line (a place to run), so
  // that both lines together hold at most `max_waiting`. Set before the first Enter; it is
  // called with the turns' lock held, so it must not wait for a lock that is held while this
  // one is taken.
  void CountAlso(std::function<int()> elsewhere) { elsewhere_ = std::move(elsewhere); }

  class Waiter {
   public:
    virtual ~Waiter() = default;
    // Its turn has come (on the thread of Enter or of Leave).
    virtual void Go() = 0;
    // It will not have its turn: end it with `status`.
    virtual void Drop(const grpc::Status& status) = 0;
    // Whether it had to wait for its turn (read once Go or Drop was called).
    bool waited_for_vm() const { return waited_; }

   private:
    friend class VmTurns;
    std::string key_;                                     // set by Enter
    bool waited_ = false;                                 // set under the turns' lock
    std::optional<std::list<Waiter*>::iterator> queued_;  // guarded by the turns' lock
  };

  // `w` goes now (on this thread), waits behind the operation on `key`, or is dropped (closed).
  void Enter(const std::string& key, Waiter* w);
  // The operation on `key` has ended: the next in line goes (on this thread).
  void Leave(const std::string& key);
  // If `w` still waits, it leaves the line and is dropped with `status` (true).
  bool Withdraw(Waiter* w, const grpc::Status& status);
  // Drops every waiting operation with `status` (a forced stop).
  void DropAll(const grpc::Status& status);
  // From now on no operation gets a turn: those waiting and those that come are dropped.
  void Close(const grpc::Status& status);

  // Operations waiting for their VM now.
  int waiting();

 private:
  struct Line {
    bool busy = false;
    std::list<Waiter*> waiting;
  };
  const int max_waiting_;
  std::mutex mu_;
  std::map<std::string, Line> lines_;   // guarded by mu_: only VMs with an operation
  std::atomic<int> waiting_{0};         // written under mu_, read anywhere
  std::function<int()> elsewhere_;
  std::optional<grpc::Status> closed_;  // guarded by mu_
};

}  // namespace brantix::grpcx
