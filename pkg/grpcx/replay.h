#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/sys/clock.h"

namespace brantix::grpcx {

// The answers of finished calls that carried an idempotency key, kept for a while so that a
// retry with the same key and the same request gets the same answer without anything running
// again. Bounded by count and by bytes; the oldest answers go first, and every answer goes once
// it is `keep` old.
class ReplayCache {
 public:
  struct Answer {
    int code = 0;              // the gRPC status code
    std::string message;       // its text
    std::string response;      // the encoded response (empty unless OK)
    std::string call_id;       // of the call that ran
  };
  struct Limits {
    std::chrono::seconds keep{600};
    size_t max_entries = 4096;
    size_t max_bytes = 16 << 20;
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
  void Expire(sys::Clock::time_point now);  // with mu_ held
  void Evict(std::list<Entry>::iterator it);  // with mu_ held

  Limits limits_;  // keep guarded by mu_
  sys::Clock* const clock_;
  std::mutex mu_;
  std::list<Entry> order_;  // guarded by mu_: oldest first
  std::map<std::string, std::list<Entry>::iterator> by_key_;  // guarded by mu_
  size_t bytes_ = 0;                                          // guarded by mu_
};

}  // namespace brantix::grpcx
