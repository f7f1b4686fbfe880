#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "agent.grpc.pb.h"
#include "grpcpp/grpcpp.h"

namespace brantix::grpcx {

// What happened on the host, numbered, for brantix.v1.Agent/Watch. The last kMaxEvents events
// (and at most kMaxBytes of them) are kept: a watcher that names the run and the seq it stopped
// at gets every later one still kept, in order; any other watcher first gets one "resync" event
// (its seq the last one given so far) and then what follows. A stream's writes go one at a time,
// each after the last was taken by gRPC; a watcher whose write has not been taken by the time its
// next event leaves the ring is dropped (cancelled), so one that does not read never slows the
// agent nor grows its memory.
class EventLog {
 public:
  static constexpr size_t kMaxEvents = 16384;
  static constexpr size_t kMaxBytes = 16 << 20;

  // Keeps at most `max_events` (tests keep fewer).
  explicit EventLog(std::string run_id, size_t max_events = kMaxEvents);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Numbers `event` (seq, run id, and the time when it has none) and hands it to the watchers.
  // Texts are cut to what an event may carry. Safe from any thread; never waits for a watcher.
  void Publish(brantix::v1::Event event);

  // A stream for Watch (gRPC owns it from here).
  grpc::ServerWriteReactor<brantix::v1::Event>* Watch(grpc::CallbackServerContext* context,
                                                      const brantix::v1::WatchRequest& request);
  // Every stream ends (those whose write is taken in, at once; the rest when gRPC cancels them).
  void Shutdown();

  const std::string& run_id() const { return run_id_; }
  uint64_t last_seq();
  size_t kept();
  int watchers();
  uint64_t dropped_watchers();

 private:
  class Watcher;
  // The kept event of `seq`, or null (called with mu_ held).
  const brantix::v1::Event* Find(uint64_t seq) const;

  const std::string run_id_;
  const size_t max_events_;
  std::mutex mu_;
  std::deque<brantix::v1::Event> ring_;  // guarded by mu_; seqs ascending, no gaps
  size_t bytes_ = 0;                     // guarded by mu_
  uint64_t last_seq_ = 0;                // guarded by mu_
  std::set<Watcher*> watchers_;          // guarded by mu_
  bool shutdown_ = false;                // guarded by mu_
  uint64_t dropped_ = 0;                 // guarded by mu_
};

}  // namespace brantix::grpcx
