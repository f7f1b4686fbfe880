#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/calls/encoded.h"
#include "pkg/sys/clock.h"

namespace brantix::calls {

// Who a caller is, for its keys: the first name of its certificate under mutual TLS, else the
// peer's address ("ipv4:192.0.2.1:53012") without its port, as a retry comes from another one.
std::string CallerScope(std::string_view address, const std::vector<std::string>& names);
// A caller's idempotency key as the agent keeps it: scoped by who calls (CallerScope) and the
// method, so that one caller can neither read nor take another's key. Empty for an empty key.
std::string ScopedKey(std::string_view scope, std::string_view method, const std::string& key);
// The caller's own key in a scoped one.
std::string_view KeyOf(std::string_view scoped);
// Who a scoped key belongs to.
std::string_view ScopeOf(std::string_view scoped);

// The answers of finished calls that carried an idempotency key, kept for a while so that a
// retry with the same key and the same request gets the same answer without anything running
// again. Bounded by count and by bytes, in all and for each caller (the scope of its keys): the
// oldest answers go first (a caller past its share loses its own oldest, never another's), and
// every answer goes once it is `keep` old.
class ReplayCache {
 public:
  struct Answer {
    int code = 0;         // the gRPC status code
    std::string message;  // its text
    Encoded response;     // the encoded response (empty unless OK), shared
    std::string call_id;  // of the call that ran
  };
  struct Limits {
    std::chrono::seconds keep{600};
    size_t max_entries = 4096;
    size_t max_bytes = 16 << 20;
    // What one caller may hold of it.
    size_t caller_entries = 1024;
    size_t caller_bytes = 4 << 20;
  };
  ReplayCache(Limits limits, sys::Clock* clock = &sys::RealClock())
      : limits_(limits), clock_(clock) {}

  // What a key holds: the request it was for (its identity) and its answer.
  struct Found {
    std::string identity;
    Answer answer;
  };
  std::optional<Found> Find(const std::string& key);
  void Put(const std::string& key, const std::string& identity, Answer answer);
  // From now on answers are kept for `keep` (0: none kept; those kept go).
  void SetKeep(std::chrono::seconds keep);

  size_t entries();
  size_t bytes();

 private:
  struct Entry {
    std::string key, identity;
    Answer answer;
    sys::Clock::time_point at;
    size_t bytes = 0;
  };
  void Expire(sys::Clock::time_point now);    // with mu_ held
  void Evict(std::list<Entry>::iterator it);  // with mu_ held

  struct Share {
    size_t entries = 0, bytes = 0;
  };
  Limits limits_;  // keep guarded by mu_
  sys::Clock* const clock_;
  std::mutex mu_;
  std::list<Entry> order_;                                    // guarded by mu_: oldest first
  std::map<std::string, std::list<Entry>::iterator> by_key_;  // guarded by mu_
  size_t bytes_ = 0;                                          // guarded by mu_
  std::map<std::string, Share, std::less<>> shares_;          // guarded by mu_; by scope
};

}  // namespace brantix::calls
