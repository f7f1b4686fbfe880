#pragma once

#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/calls/replay.h"

namespace brantix::calls {

// The operations in progress, by identity (what a request asks for: its method and its fields)
// and by idempotency key, and what a new call gets: joined to the run of an identical request,
// given a kept answer again, refused, or a new operation. `Op` has `identity()`.
template <class Op>
class Joins {
 public:
  enum class Verdict {
    kTaken,     // the key belongs to another request, in progress or answered
    kReplayed,  // the key's answer is kept: `kept`
    kFull,      // an identical request runs, but no one more may wait for it
    kJoined,    // attached to `op`, an identical request's operation in progress
    kNew,       // `op` is new and to be begun
  };
  struct Decision {
    Verdict verdict;
    std::shared_ptr<Op> op = nullptr;
    std::optional<ReplayCache::Answer> kept = std::nullopt;
  };
  // What trying to attach to an operation in progress did.
  enum class Tried { kJoined, kFull, kEnded };
  using Join = std::function<Tried(const std::shared_ptr<Op>&)>;
  using Make = std::function<std::shared_ptr<Op>()>;

  explicit Joins(ReplayCache& replay) : replay_(replay) {}

  // Decided in one step under one lock, so that two requests under one key never both run: a
  // `key` held by an operation in progress joins it (same identity) or is taken; then a key
  // whose answer is kept gives it again (same identity) or is taken; then the identity's
  // operation in progress is joined (`join`), unless it has just ended; else `make` builds a new
  // one, which `make` attaches to the caller. An operation that ends keeps its answer before
  // it is forgotten (Forget), so a call under its key finds one or the other.
  Decision Enter(const std::string& identity, const std::string& key, const Join& join,
                 const Make& make) {
    std::lock_guard lock(mu_);
    if (auto k = key.empty() ? by_key_.end() : by_key_.find(key); k != by_key_.end()) {
      if (k->second->identity() != identity) return {Verdict::kTaken};
      std::optional<Decision> d = TryJoin(k->second, key, join);
      if (d) return *d;
    }
    if (!key.empty()) {
      if (std::optional<ReplayCache::Found> kept = replay_.Find(key)) {
        if (kept->identity != identity) return {Verdict::kTaken};
        return {Verdict::kReplayed, nullptr, std::move(kept->answer)};
      }
    }
    if (auto it = by_identity_.find(identity); it != by_identity_.end()) {
      std::optional<Decision> d = TryJoin(it->second, key, join);
      if (d) return *d;
    }
    std::shared_ptr<Op> op = make();
    by_identity_[identity] = op;
    if (!key.empty()) by_key_[key] = op;
    return {Verdict::kNew, op};
  }

  // Forgets an operation that has ended: its identity, unless another has taken it, and only
  // its own keys.
  void Forget(const Op* op) {
    std::lock_guard lock(mu_);
    auto it = by_identity_.find(op->identity());
    if (it != by_identity_.end() && it->second.get() == op) by_identity_.erase(it);
    for (auto k = by_key_.begin(); k != by_key_.end();) {
      k = k->second.get() == op ? by_key_.erase(k) : std::next(k);
    }
  }

  // Calls `f` with every operation in progress, under the lock.
  template <class F>
  void ForEach(F f) {
    std::lock_guard lock(mu_);
    for (const auto& [identity, op] : by_identity_) f(*op);
  }

 private:
  // nullopt: the operation has just ended, and the caller goes on as if it were not there.
  std::optional<Decision> TryJoin(const std::shared_ptr<Op>& op, const std::string& key,
                                  const Join& join) {
    switch (join(op)) {
      case Tried::kFull:
        return Decision{Verdict::kFull};
      case Tried::kJoined:
        if (!key.empty()) by_key_[key] = op;
        return Decision{Verdict::kJoined, op};
      case Tried::kEnded:
        break;
    }
    return std::nullopt;
  }

  ReplayCache& replay_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Op>> by_identity_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<Op>> by_key_;       // guarded by mu_
};

}  // namespace brantix::calls
