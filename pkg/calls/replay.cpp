/*
 * Builds scoped idempotency keys and keeps finished answers under them. A scoped key joins caller,
 * method and own key with kSep, and ScopeOf reads the caller back out to charge an entry to that
 * caller's share. Find and Put hold mu_ and expire old entries before they look a key up. The list
 * orders entries by age, the map points into it, and Evict keeps both in step with the byte and
 * share totals.
 */
#include "pkg/calls/replay.h"

#include "absl/strings/ascii.h"

namespace brantix::calls {
namespace {

constexpr char kSep = '\x1f';  // never in a key (visible ASCII) nor in a method's name

}  // namespace

std::string CallerScope(std::string_view address, const std::vector<std::string>& names) {
  if (!names.empty()) return "name:" + absl::AsciiStrToLower(names[0]);
  // "ipv4:192.0.2.1:53012", "ipv6:[2001:db8::1]:53012"
  const bool ip = address.rfind("ipv4:", 0) == 0 || address.rfind("ipv6:", 0) == 0;
  // The last colon stands before the port: "ipv6:[2001:db8::1]:53012" gives
  // "peer:ipv6:[2001:db8::1]". Other addresses, such as a unix socket's, stay whole.
  return "peer:" + std::string(ip ? address.substr(0, address.rfind(':')) : address);
}

std::string ScopedKey(std::string_view scope, std::string_view method, const std::string& key) {
  if (key.empty()) return "";
  return std::string(scope) + kSep + std::string(method) + kSep + key;
}

std::string_view KeyOf(std::string_view scoped) {
  const size_t at = scoped.rfind(kSep);
  return at == std::string_view::npos ? scoped : scoped.substr(at + 1);
}

std::string_view ScopeOf(std::string_view scoped) { return scoped.substr(0, scoped.find(kSep)); }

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
  // An older answer under this key goes first, so that it is not counted twice. It is gone even if
  // the new one then proves too large to keep.
  if (auto old = by_key_.find(key); old != by_key_.end()) Evict(old->second);
  Entry e{key, identity, std::move(answer), now, 0};
  e.bytes = e.key.size() + e.identity.size() + e.answer.message.size() + e.answer.response.size() +
            e.answer.call_id.size() + 64;
  if (e.bytes > limits_.max_bytes || e.bytes > limits_.caller_bytes) return;
  // Past its share, the caller's own oldest answers go.
  const std::string_view scope = ScopeOf(e.key);
  // Walks from the oldest, passing over other callers' entries. With caller_entries 3 and a1 to a3
  // held, adding a4 evicts a1, which leaves 2, and the loop stops. The share is looked up again on
  // each pass, as Evict erases it with its last entry.
  for (auto it = order_.begin(); it != order_.end();) {
    auto share = shares_.find(scope);
    if (share == shares_.end() || (share->second.entries < limits_.caller_entries &&
                                   share->second.bytes + e.bytes <= limits_.caller_bytes)) {
      break;
    }
    auto next = std::next(it);
    if (ScopeOf(it->key) == scope) Evict(it);
    it = next;
  }
  // The count is compared with >= to leave room for the entry about to be added.
  while (!order_.empty() &&
         (order_.size() >= limits_.max_entries || bytes_ + e.bytes > limits_.max_bytes)) {
    Evict(order_.begin());
  }
  bytes_ += e.bytes;
  Share& share = shares_[std::string(scope)];
  ++share.entries;
  share.bytes += e.bytes;
  order_.push_back(std::move(e));
  by_key_[order_.back().key] = std::prev(order_.end());
}

void ReplayCache::SetKeep(std::chrono::seconds keep) {
  std::lock_guard lock(mu_);
  limits_.keep = keep;
  if (keep <= std::chrono::seconds::zero()) {
    while (!order_.empty()) Evict(order_.begin());
  }
}

void ReplayCache::Expire(sys::Clock::time_point now) {
  while (!order_.empty() && now - order_.front().at >= limits_.keep) Evict(order_.begin());
}

void ReplayCache::Evict(std::list<Entry>::iterator it) {
  bytes_ -= it->bytes;
  if (auto share = shares_.find(ScopeOf(it->key)); share != shares_.end()) {
    share->second.bytes -= it->bytes;
    if (--share->second.entries == 0) shares_.erase(share);
  }
  // Before the list node goes, as the key is read from it.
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

}  // namespace brantix::calls
