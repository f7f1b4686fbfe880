#include "center/control/name_lock.h"

namespace brantix::control {

absl::StatusOr<bool> NameLocks::Take(const ctx::CtxPtr& ctx, const std::string& name,
                                     bool exclusive, std::optional<uint64_t> unless,
                                     uint64_t* generation) {
  // A caller that gives up wakes the waiters, so that its own wait ends at once.
  ctx::OnDone wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  State& l = names_[name];
  ++l.refs;
  if (exclusive) ++l.writers_waiting;
  auto free = [&] {
    return exclusive ? !l.writer && l.readers == 0 : !l.writer && l.writers_waiting == 0;
  };
  auto leave = [&] {
    if (exclusive) --l.writers_waiting;
    if (--l.refs == 0) names_.erase(name);
    cv_.notify_all();
  };
  while (!free()) {
    if (unless && l.generation != *unless) {
      leave();
      return false;
    }
    absl::Status done = ctx->Err();
    if (!done.ok()) {
      leave();
      return done;
    }
    if (std::optional<ctx::Clock::time_point> deadline = ctx->Deadline()) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  if (exclusive) {
    --l.writers_waiting;
    l.writer = true;
  } else {
    ++l.readers;
  }
  if (generation != nullptr) *generation = l.generation;
  return true;
}

absl::Status NameLocks::Lock(const ctx::CtxPtr& ctx, const std::string& name, bool exclusive,
                             uint64_t* generation) {
  absl::StatusOr<bool> had = Take(ctx, name, exclusive, std::nullopt, generation);
  return had.ok() ? absl::OkStatus() : had.status();
}

absl::StatusOr<bool> NameLocks::LockAloneUnlessChanged(const ctx::CtxPtr& ctx,
                                                       const std::string& name, uint64_t seen) {
  return Take(ctx, name, true, seen, nullptr);
}

void NameLocks::Unlock(const std::string& name, bool exclusive) {
  std::lock_guard lock(mu_);
  auto it = names_.find(name);
  if (exclusive) {
    it->second.writer = false;
    ++it->second.generation;
  } else {
    --it->second.readers;
  }
  if (--it->second.refs == 0) names_.erase(it);
  cv_.notify_all();
}

void NameLocks::Downgrade(const std::string& name) {
  std::lock_guard lock(mu_);
  State& l = names_[name];
  l.writer = false;
  ++l.generation;
  ++l.readers;
  cv_.notify_all();
}

int NameLocks::WaitingWriters(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = names_.find(name);
  return it == names_.end() ? 0 : it->second.writers_waiting;
}

}  // namespace brantix::control
