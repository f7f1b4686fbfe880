#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "grpcpp/support/status.h"
#include "pkg/calls/admission.h"

namespace brantix::calls {

// One operation per VM at a time, in arrival order: an operation takes its VM's turn before it
// runs anything and gives it back when it has ended. A waiting operation holds no thread; it
// leaves the line at once when its callers give up (Withdraw). Operations on different VMs do
// not wait for each other; one with an empty key waits for nothing. The operations waiting are
// bounded.
//
// A VM that is being made (kMaker: CreateVM, ReCreateVM) may not be known by its name yet: an
// operation whose key is only a name the host does not know (kAfterMakers) first waits until
// every maker that came before it has ended, then takes its own key's turn.
class VmTurns {
 public:
  enum class Kind { kPlain, kMaker, kAfterMakers };

  // Whether one more operation of `lane` may wait (none: no bound); one that may not is refused
  // RESOURCE_EXHAUSTED "too many calls in progress". It is called with the turns' lock held, so it
  // must not wait for a lock that is held while this one is taken.
  using Room = std::function<bool(int lane)>;
  explicit VmTurns(Room room = nullptr) : room_(std::move(room)) {}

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
    int lane_ = 0;                                        // set by Enter
    bool waited_ = false;                                 // set under the turns' lock
    std::optional<std::list<Waiter*>::iterator> queued_;  // guarded by the turns' lock
    // Guarded by the turns' lock: a maker's number; for one after makers, the first maker it
    // need not wait for, and its place among those waiting for makers.
    uint64_t maker_ = 0, barrier_ = 0;
    std::optional<std::list<Waiter*>::iterator> after_;
  };

  // `w` goes now (on this thread), waits behind the operation on `key` (and, after makers, behind
  // the makers before it), or is dropped (closed).
  // `lane` says whose bound it waits within (Room).
  void Enter(const std::string& key, Waiter* w, Kind kind = Kind::kPlain, int lane = 0);
  // The operation on `key` has ended: the next in line goes (on this thread).
  void Leave(const std::string& key);
  // If `w` still waits, it leaves the line and is dropped with `status` (true).
  bool Withdraw(Waiter* w, const grpc::Status& status);
  // Drops every waiting operation with `status` (a forced stop).
  void DropAll(const grpc::Status& status);
  // From now on no operation gets a turn: those waiting and those that come are dropped.
  void Close(const grpc::Status& status);

  // Operations waiting for their VM now: all, and those of one lane (read without the lock).
  int waiting();
  int waiting(int lane) const { return waiting_[lane].load(); }

 private:
  struct Line {
    bool busy = false;
    uint64_t maker = 0;  // the number of the maker that holds it (0: none)
    std::list<Waiter*> waiting;
  };
  // With mu_ held: `w` takes its key's turn now (true: it goes), or waits in its line; with
  // `refused`, refused (and set) past the bound instead.
  bool TakeLine(Waiter* w, std::optional<grpc::Status>* refused);
  // With mu_ held: maker `n` has ended; those after makers it held back take their lines (the
  // ones that go now are added to `go`).
  void MakerEnded(uint64_t n, std::vector<Waiter*>* go);
  bool AtBound(const Waiter* w);                                   // with mu_ held
  void Count(const Waiter* w, int n) { waiting_[w->lane_] += n; }  // with mu_ held
  const Room room_;
  std::mutex mu_;
  std::map<std::string, Line> lines_;               // guarded by mu_: only VMs with an operation
  std::array<std::atomic<int>, kLanes> waiting_{};  // written under mu_, read anywhere
  std::optional<grpc::Status> closed_;              // guarded by mu_
  uint64_t makers_made_ = 0;                        // guarded by mu_
  std::set<uint64_t> makers_;        // guarded by mu_: makers waiting or holding their turn
  std::list<Waiter*> after_makers_;  // guarded by mu_: waiting for the makers before them
};

}  // namespace brantix::calls
