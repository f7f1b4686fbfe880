/*
 * Keeps a lock state per name, in a map entry that exists only while some caller holds or awaits
 * that name. Lock takes a reference that Unlock drops, and Downgrade carries it over. One
 * condition variable serves all names, so every waiter rechecks its own condition on waking.
 */
#include "center/control/name_lock.h"

namespace brantix::control {

absl::Status NameLocks::Lock(const ctx::CtxPtr& ctx, const std::string& name, bool exclusive) {
  // A caller that gives up wakes the waiters, so that its own wait ends at once.
  ctx::OnDone wake(ctx, [this] {
    // Taking mu_ here keeps the wake-up from falling between a waiter's check of its context and
    // its wait.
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
  while (!free()) {
    absl::Status done = ctx->Err();
    if (!done.ok()) {
      if (exclusive) --l.writers_waiting;
      if (--l.refs == 0) names_.erase(name);
      // A writer that gives up may have been all that held new readers back.
      cv_.notify_all();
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
  return absl::OkStatus();
}

void NameLocks::Unlock(const std::string& name, bool exclusive) {
  std::lock_guard lock(mu_);
  auto it = names_.find(name);
  if (exclusive) {
    it->second.writer = false;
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
  ++l.readers;
  cv_.notify_all();
}

int NameLocks::WaitingWriters(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = names_.find(name);
  return it == names_.end() ? 0 : it->second.writers_waiting;
}

}  // namespace brantix::control
