#include "pkg/grpcx/vm_turns.h"

#include "pkg/grpcx/admission.h"

#include <vector>

namespace brantix::grpcx {

void VmTurns::Enter(const std::string& key, Waiter* w) {
  w->key_ = key;
  std::optional<grpc::Status> refused;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      refused = *closed_;
    } else if (!key.empty()) {
      Line& line = lines_[key];
      const int waiting = waiting_.load() + (elsewhere_ ? elsewhere_() : 0);
      if (line.busy && max_waiting_ >= 0 && waiting >= max_waiting_) {
        refused = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kTooManyCalls);
      } else if (line.busy) {
        w->queued_ = line.waiting.insert(line.waiting.end(), w);
        w->waited_ = true;
        ++waiting_;
        return;
      } else {
        line.busy = true;
      }
    }
  }
  if (refused) {
    w->Drop(*refused);
    return;
  }
  w->Go();
}

void VmTurns::Leave(const std::string& key) {
  if (key.empty()) return;
  Waiter* next = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = lines_.find(key);
    if (it == lines_.end()) return;
    Line& line = it->second;
    if (line.waiting.empty()) {
      lines_.erase(it);
      return;
    }
    // The line stays busy during the handover, so an Enter arriving now queues behind `next`.
    next = line.waiting.front();
    line.waiting.pop_front();
    next->queued_.reset();
    --waiting_;
  }
  next->Go();
}

bool VmTurns::Withdraw(Waiter* w, const grpc::Status& status) {
  {
    std::lock_guard lock(mu_);
    // A waiter already let go or dropped has no place left, so it is never ended twice.
    if (!w->queued_) return false;
    lines_[w->key_].waiting.erase(*w->queued_);
    w->queued_.reset();
    --waiting_;
  }
  w->Drop(status);
  return true;
}

void VmTurns::DropAll(const grpc::Status& status) {
  std::vector<Waiter*> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, line] : lines_) {
      for (Waiter* w : line.waiting) {
        w->queued_.reset();
        dropped.push_back(w);
      }
      line.waiting.clear();
    }
    waiting_ = 0;
  }
  for (Waiter* w : dropped) w->Drop(status);
}

void VmTurns::Close(const grpc::Status& status) {
  {
    std::lock_guard lock(mu_);
    closed_ = status;
  }
  DropAll(status);
}

int VmTurns::waiting() { return waiting_.load(); }

}  // namespace brantix::grpcx
