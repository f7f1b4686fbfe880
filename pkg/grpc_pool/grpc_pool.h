#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "absl/status/statusor.h"
#include "grpcpp/channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "pkg/ctx/context.h"
#include "pkg/sys/clock.h"

namespace brantix::grpc_pool {

using Clock = sys::Clock;
using Channel = std::shared_ptr<grpc::Channel>;
using Factory = std::function<absl::StatusOr<Channel>()>;

struct Options {
  int initial = 20;
  int capacity = 40;
  Clock::duration idle_timeout = std::chrono::seconds(60);
  Clock::duration max_lifetime = std::chrono::hours(1);
  // A connection given back and not taken again within this time is closed, its slot left
  // empty; zero keeps connections open while they wait.
  Clock::duration connection_idle = std::chrono::seconds(1);
  // What every time above is measured on.
  sys::Clock* clock = &sys::RealClock();
};

class Pool;

// A connection handed out by a pool. Closing it (or dropping it) gives it back, once.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&& other) noexcept { *this = std::move(other); }
  PooledConn& operator=(PooledConn&& other) noexcept;
  ~PooledConn() { Close(); }

  const Channel& channel() const { return channel_; }
  void Close();

 private:
  friend class Pool;
  Pool* pool_ = nullptr;
  Channel channel_;
  Clock::time_point created_;
};

// A first-in first-out queue of `capacity` slots, `initial` of them filled at creation. A slot
// that waited longer than the idle timeout is refilled when handed out; a connection older than
// the maximum lifetime, or one that could not connect, is dropped when given back.
//
// A connection waiting in the queue is closed after `connection_idle`: a channel left connected
// keeps its connection at the service for ever, and when the service goes away it reconnects
// every 100 ms without a call. (gRPC's own client idle timeout does this only the first time a
// channel goes idle.) Closing is done by a task of the pool, started with the first give-back.
class Pool {
 public:
  static absl::StatusOr<std::unique_ptr<Pool>> Create(Factory factory, Options opts);
  ~Pool();

  // Takes the slot at the head, waiting for a give-back while the queue is empty, bounded by `ctx`.
  absl::StatusOr<PooledConn> Get(const ctx::CtxPtr& ctx);

  // Slots in the queue, and how many of them hold a connection (for tests).
  int Queued();
  int Filled();

 private:
  friend class PooledConn;
  struct Slot {
    Channel channel;  // empty: no connection
    Clock::time_point created, queued;
    // When a connection given back is to be closed if it is still waiting; max: never.
    Clock::time_point close_at = Clock::time_point::max();
  };
  Pool(Factory factory, Options opts) : factory_(std::move(factory)), opts_(opts) {}
  void GiveBack(Channel channel, Clock::time_point created);
  // The task that closes connections that waited past connection_idle.
  void CloseIdle();

  const Factory factory_;
  const Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Slot> queue_;  // guarded by mu_
  std::condition_variable closer_cv_;
  bool stopping_ = false;      // guarded by mu_
  std::thread closer_;         // started with the first give-back
  bool closer_alive_ = false;  // guarded by mu_: closer_ runs and will see a give-back
};

// Makes a channel with the arguments it is given (plaintext, TLS: the caller's choice).
using Dial = std::function<std::shared_ptr<grpc::Channel>(const grpc::ChannelArguments& args)>;

// The connection factory of the service at `address`: a channel that connects on its first
// call, with a connection of its own, at least 5 s per connect attempt and no back-off between
// them; made by `dial` when given, else in plaintext.
Factory NewFactory(const std::string& address, Dial dial = nullptr);

}  // namespace brantix::grpc_pool
