/*
 * Decides whether a call runs now, waits or is refused, and hands freed places to waiters from the
 * front of the queue. Decisions are made under `mu_`, but Start, Drop and the change callback run
 * after it is released: the mutex is not recursive, and they may call back in. Each call whose
 * Start returned true must be matched by one Leave, or its place stays taken.
 */
#include "pkg/calls/admission.h"

namespace brantix::calls {

Lane LaneOf(std::string_view method) {
  return method == "OperationVM" ? Lane::kPower : Lane::kScript;
}

std::string_view LaneName(Lane lane) { return lane == Lane::kPower ? "power" : "script"; }

void Admission::Enter(Waiter* w) {
  enum { kRun, kWait, kRefuse } fate = kRun;
  grpc::Status refusal(grpc::StatusCode::RESOURCE_EXHAUSTED, kTooManyCalls);
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      fate = kRefuse;
      refusal = *closed_;
    } else if (limits_.max_running > 0 && running_ >= limits_.max_running) {
      // Both lines count: with max_queued 2, one waiter here and one elsewhere make 2, and 2 < 2
      // fails, so the call is refused.
      const int waiting = static_cast<int>(queue_.size()) + (elsewhere_ ? elsewhere_() : 0);
      fate = waiting < limits_.max_queued ? kWait : kRefuse;
      if (fate == kWait) {
        w->queued_ = queue_.insert(queue_.end(), w);
        queued_now_.store(static_cast<int>(queue_.size()));
        w->waited_ = true;
      }
    } else {
      ++running_;
    }
  }
  if (fate == kRefuse) {
    w->Drop(refusal);
    return;
  }
  Changed();
  // A failed Start gives the place back through Leave, which offers it to anyone queued meanwhile.
  if (fate == kRun && !w->Start()) Leave();
}

void Admission::Leave() {
  for (;;) {
    Waiter* next = nullptr;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        // The count falls only when nobody takes the place; a handover leaves `running_` as it
        // was.
        --running_;
        break;
      }
      next = queue_.front();
      queue_.pop_front();
      queued_now_.store(static_cast<int>(queue_.size()));
      next->queued_.reset();
    }
    // The place passes to `next`; if it cannot start, to the one after it.
    if (next->Start()) break;
  }
  Changed();
}

bool Admission::Withdraw(Waiter* w, const grpc::Status& status) {
  {
    std::lock_guard lock(mu_);
    // An empty `queued_` means the waiter was never queued or was already taken out, so Start and
    // Drop cannot both come from the queue.
    if (!w->queued_) return false;
    queue_.erase(*w->queued_);
    queued_now_.store(static_cast<int>(queue_.size()));
    w->queued_.reset();
  }
  w->Drop(status);
  Changed();
  return true;
}

void Admission::SetLimits(Limits limits) {
  {
    std::lock_guard lock(mu_);
    limits_ = limits;
  }
  // A larger bound lets waiters in now: each takes a place as if one had been left.
  for (;;) {
    Waiter* next = nullptr;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || closed_ ||
          (limits_.max_running > 0 && running_ >= limits_.max_running)) {
        break;
      }
      next = queue_.front();
      queue_.pop_front();
      queued_now_.store(static_cast<int>(queue_.size()));
      next->queued_.reset();
      ++running_;
    }
    if (!next->Start()) {
      // Returns the place counted before Start; the loop then tries the next waiter.
      std::lock_guard lock(mu_);
      --running_;
    }
  }
  Changed();
}

Admission::Limits Admission::limits() {
  std::lock_guard lock(mu_);
  return limits_;
}

void Admission::DropAll(const grpc::Status& status) {
  std::list<Waiter*> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(queue_);
    queued_now_.store(static_cast<int>(queue_.size()));
    for (Waiter* w : dropped) w->queued_.reset();
  }
  for (Waiter* w : dropped) w->Drop(status);
  Changed();
}

void Admission::Close(const grpc::Status& status) {
  {
    std::lock_guard lock(mu_);
    // Set before the queue is emptied, so no call can join it in between.
    closed_ = status;
  }
  DropAll(status);
}

bool Admission::HasRoom(int elsewhere) {
  std::lock_guard lock(mu_);
  return limits_.max_running <= 0 ||
         static_cast<int>(queue_.size()) + elsewhere < limits_.max_queued;
}

int Admission::running() {
  std::lock_guard lock(mu_);
  return running_;
}

int Admission::queued() {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size());
}

}  // namespace brantix::calls
