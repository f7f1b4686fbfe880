/*
 * Keeps answers in a list in the order they were stored, with a map from key to list position.
 * Both change together under one mutex, and list iterators stay valid while other entries go. Find
 * returns the stored identity too, leaving the comparison with the new request to its caller.
 */
#include "pkg/grpcx/replay.h"

namespace brantix::grpcx {

std::optional<ReplayCache::Found> ReplayCache::Find(const std::string& key) {
  std::lock_guard lock(mu_);
  Expire(clock_->Now());
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  return Found{it->second->identity, it->second->answer};
}

void ReplayCache::Put(const std::string& key, const std::string& identity, Answer answer) {
  std::lock_guard lock(mu_);
  if (limits_.keep <= std::chrono::seconds::zero()) return;
  const auto now = clock_->Now();
  Expire(now);
  // The old entry goes before the size check, so an oversized new answer still removes it.
  if (auto old = by_key_.find(key); old != by_key_.end()) Evict(old->second);
  Entry e{key, identity, std::move(answer), now, 0};
  e.bytes = e.key.size() + e.identity.size() + e.answer.message.size() +
            e.answer.response.size() + e.answer.call_id.size() + 64;
  if (e.bytes > limits_.max_bytes) return;
  // With max_entries at 4096 and the list full, one eviction makes room for the new entry.
  while (!order_.empty() &&
         (order_.size() >= limits_.max_entries || bytes_ + e.bytes > limits_.max_bytes)) {
    Evict(order_.begin());
  }
  bytes_ += e.bytes;
  order_.push_back(std::move(e));
  // `e` has been moved from, so the key is read from the list.
  by_key_[order_.back().key] = std::prev(order_.end());
}

void ReplayCache::SetKeep(std::chrono::seconds keep) {
  std::lock_guard lock(mu_);
  limits_.keep = keep;
  if (keep <= std::chrono::seconds::zero()) {
    while (!order_.empty()) Evict(order_.begin());
  }
}

// Runs only from Find and Put, so entries() may still count outdated answers.
void ReplayCache::Expire(sys::Clock::time_point now) {
  while (!order_.empty() && now - order_.front().at >= limits_.keep) Evict(order_.begin());
}

void ReplayCache::Evict(std::list<Entry>::iterator it) {
  bytes_ -= it->bytes;
  by_key_.erase(it->key);
  order_.erase(it);
}

size_t ReplayCache::entries() {
  std::lock_guard lock(mu_);
  return order_.size();
}

size_t ReplayCache::bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace brantix::grpcx
