/*
 * Hands out one turn per VM key and queues the operations that must wait. Enter either lets a
 * waiter go, refuses it, or parks it in its key's line or among those waiting for makers; Leave
 * passes the turn on and releases whoever the ended maker held back. State changes under mu_,
 * while Go and Drop are called after it is released, since the mutex is not recursive and a
 * callback that came back in would deadlock.
 */
#include "pkg/calls/vm_turns.h"

#include <vector>

#include "pkg/calls/admission.h"

namespace brantix::calls {

bool VmTurns::AtBound(const Waiter* w) { return room_ && !room_(w->lane_); }

bool VmTurns::TakeLine(Waiter* w, std::optional<grpc::Status>* refused) {
  if (w->key_.empty()) return true;
  // A line exists only while its key is held, so a new one starts out not busy and is taken at
  // once.
  Line& line = lines_[w->key_];
  if (!line.busy) {
    line.busy = true;
    line.maker = w->maker_;
    return true;
  }
  if (refused != nullptr && AtBound(w)) {
    *refused = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kTooManyCalls);
    return false;
  }
  w->queued_ = line.waiting.insert(line.waiting.end(), w);
  w->waited_ = true;
  Count(w, 1);
  return false;
}

void VmTurns::MakerEnded(uint64_t n, std::vector<Waiter*>* go) {
  makers_.erase(n);
  const uint64_t oldest = makers_.empty() ? UINT64_MAX : *makers_.begin();
  for (auto it = after_makers_.begin(); it != after_makers_.end();) {
    Waiter* w = *it;
    // The set's lowest number decides. With makers 1 and 2 running the barrier is 3: when 1 ends,
    // 2 is still below it and the waiter stays; when 2 ends it moves on, even if maker 3 has come
    // since.
    if (oldest < w->barrier_) {
      ++it;
      continue;
    }
    it = after_makers_.erase(it);
    w->after_.reset();
    Count(w, -1);
    // It was counted against the bound already: it takes its line unbounded.
    if (TakeLine(w, nullptr)) go->push_back(w);
  }
}

void VmTurns::Enter(const std::string& key, Waiter* w, Kind kind, int lane) {
  w->key_ = key;
  w->lane_ = lane;
  std::optional<grpc::Status> refused;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      refused = *closed_;
    } else if (kind == Kind::kAfterMakers && !makers_.empty()) {
      if (AtBound(w)) {
        refused = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kTooManyCalls);
      } else {
        w->barrier_ = makers_made_ + 1;  // every maker so far
        w->after_ = after_makers_.insert(after_makers_.end(), w);
        w->waited_ = true;
        Count(w, 1);
        return;
      }
    } else {
      // (A making that names no VM holds no line, and so no name back.)
      if (kind == Kind::kMaker && !key.empty()) {
        w->maker_ = ++makers_made_;
        makers_.insert(w->maker_);
      }
      if (!TakeLine(w, &refused)) {
        // A plain erase is enough: mu_ has been held since the number was added, so no waiter can
        // have a barrier that counts it.
        if (refused && w->maker_ != 0) makers_.erase(w->maker_);
        if (!refused) return;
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
  std::vector<Waiter*> go;
  {
    std::lock_guard lock(mu_);
    auto it = lines_.find(key);
    if (it == lines_.end()) return;
    Line& line = it->second;
    const uint64_t maker = line.maker;
    if (line.waiting.empty()) {
      lines_.erase(it);
    } else {
      // The line stays busy and changes hands under the lock, so a newcomer cannot slip in ahead
      // of the next waiter.
      Waiter* next = line.waiting.front();
      line.waiting.pop_front();
      next->queued_.reset();
      line.maker = next->maker_;
      Count(next, -1);
      go.push_back(next);
    }
    // Done after the line was passed on or erased, so that a released waiter with this same key
    // queues behind those already in line, or takes the free key.
    if (maker != 0) MakerEnded(maker, &go);
  }
  for (Waiter* w : go) w->Go();
}

bool VmTurns::Withdraw(Waiter* w, const grpc::Status& status) {
  std::vector<Waiter*> go;
  {
    std::lock_guard lock(mu_);
    if (w->queued_) {
      lines_[w->key_].waiting.erase(*w->queued_);
      w->queued_.reset();
      Count(w, -1);
      // A maker that gives up while queued counts as ended, or those behind its number would wait
      // on.
      if (w->maker_ != 0) MakerEnded(w->maker_, &go);
    } else if (w->after_) {
      after_makers_.erase(*w->after_);
      w->after_.reset();
      Count(w, -1);
    } else {
      // It is not waiting: its turn has come, or it was dropped, so its end is not for Withdraw to
      // report.
      return false;
    }
  }
  w->Drop(status);
  for (Waiter* g : go) g->Go();
  return true;
}

void VmTurns::DropAll(const grpc::Status& status) {
  std::vector<Waiter*> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, line] : lines_) {
      for (Waiter* w : line.waiting) {
        w->queued_.reset();
        // MakerEnded is not needed here, as those waiting for makers are dropped below too. Makers
        // that hold a turn keep their number until Leave.
        if (w->maker_ != 0) makers_.erase(w->maker_);
        dropped.push_back(w);
      }
      line.waiting.clear();
    }
    for (Waiter* w : after_makers_) {
      w->after_.reset();
      dropped.push_back(w);
    }
    after_makers_.clear();
    for (std::atomic<int>& n : waiting_) n = 0;
  }
  for (Waiter* w : dropped) w->Drop(status);
}

void VmTurns::Close(const grpc::Status& status) {
  {
    std::lock_guard lock(mu_);
    // Set before the lines are emptied, so that an operation arriving in between is dropped by
    // Enter and does not join a line after DropAll has passed.
    closed_ = status;
  }
  DropAll(status);
}

int VmTurns::waiting() {
  int n = 0;
  for (const std::atomic<int>& lane : waiting_) n += lane.load();
  return n;
}

}  // namespace brantix::calls
