#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "absl/status/statusor.h"
#include "grpcpp/server_builder.h"
#include "pkg/sys/address.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/loop.h"

namespace brantix::net {

// "listen tcp HOST:PORT: ", what a failure to listen there begins with (its cause follows, and
// its error number rides along: sys::ErrnoOf).
std::string ListenPrefix(const sys::Host& host, int port);

// The control port's listening sockets and the connections they take, owned by the agent: each
// accepted connection is handed to gRPC (an external acceptor), and the listener keeps a
// duplicate of its descriptor to end it when it no longer earns its place:
// - a connection that starts no call within `first_call` of being accepted;
// - one without a call in flight for `idle` (gRPC says goodbye first, at `idle`; the listener
//   ends what is still there a little later);
// - one whose caller was refused, `refused` after the refusal (time for the answer to go out).
// When descriptors run short (a connection would take one of those kept for calls, from
// `keep_descriptors_from` on, or there is none left), the connections without a call in flight
// that were busy longest ago make room; only when there is none is a new connection closed at
// once. The listener never gives up accepting.
//
// Calls are counted per connection by the caller's address as gRPC gives it (CallStarted,
// CallEnded). Its own epoll set waits for connections to come or go: as a source of a loop that
// is given (with a timer for the next bound to fall due), or on a thread of its own, asleep until
// one comes or goes or a bound falls due. When the wait itself fails, the listener logs it once,
// says so in failure() (its server is then not serving), and tries again every 100 ms until it
// works.
class Listener {
 public:
  struct Options {
    int keep_descriptors_from = 0;  // 0: no descriptor is kept aside
    std::chrono::milliseconds first_call{30'000};
    std::chrono::milliseconds idle{300'000};
    std::chrono::milliseconds refused{1'000};
    // The wait, epoll_wait(2) unless a test gives one that fails.
    int (*wait)(int, epoll_event*, int, int) = ::epoll_wait;
    // The loop to run on (it must outlive Stop); none: a thread of its own.
    sys::Loop* loop = nullptr;
  };
  struct Stats {
    int connections = 0;    // held now
    uint64_t accepted = 0;  // since the start
    uint64_t shed = 0;      // closed at once for want of a descriptor
    uint64_t evicted = 0;   // closed to make room
    uint64_t closed = 0;    // closed for a bound (first call, idle, refusal)
    uint64_t woken = 0;     // times a call's end or a refusal woke the loop
  };

  // Binds `host`:`port` (empty host: every address; port 0: one the system picks) and listens.
  // "listen tcp ADDR: reason" when it cannot.
  static absl::StatusOr<std::unique_ptr<Listener>> Open(const sys::Host& host, int port,
                                                        Options options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }

  // Starts handing connections to `acceptor` (which must outlive Stop).
  absl::Status Start(grpc::experimental::ExternalConnectionAcceptor* acceptor);
  // The server is stopping: no new connection is taken (the listening sockets close), and each
  // connection ends as soon as it has no call in flight (a moment after gRPC's goodbye), so that
  // the server's shutdown need not wait for idle peers to hang up.
  void Drain();
  // Ends every connection now, calls in flight or not (their peers get no more bytes): the last
  // step of a stop that a peer holds by not reading.
  void CloseAll();
  // Stops the listener; connections still open stay with gRPC. Idempotent.
  void Stop();

  // A call began or ended on the connection of `peer` (gRPC's peer text).
  void CallStarted(std::string_view peer);
  void CallEnded(std::string_view peer);
  // A caller of `peer` was refused: its connection ends `refused` from now.
  void Refused(std::string_view peer);

  // Whether a connection from the local port `client_port` was accepted, waiting until `until`.
  bool WaitAccepted(int client_port, std::chrono::steady_clock::time_point until);

  Stats stats();
  // Why the listener cannot wait for connections now ("epoll_wait: reason"); OK while it can.
  absl::Status failure();

 private:
  using Clock = std::chrono::steady_clock;
  struct Conn {
    sys::Fd handle;  // a duplicate of gRPC's descriptor: shut down to end the connection
    std::string key;
    Clock::time_point accepted, active;  // `active`: when the last call ended (or `accepted`)
    int calls = 0;
    bool called = false;
    std::optional<Clock::time_point> refused;
  };
  Listener(std::vector<sys::Fd> sockets, int port, Options options);
  void Run();
  // One turn: waits up to `timeout_ms` for what is ready and handles it. The time something next
  // falls due (max() if never), or none once stopping.
  std::optional<Clock::time_point> Turn(int timeout_ms);
  void AcceptAll(int listen_fd);
  // Takes one connection in: the descriptor to hand to gRPC, or -1 when it had to be closed.
  // Called with mu_ held.
  int Take(int fd, const sockaddr_storage& peer, socklen_t len);
  // Ends the connection without a call in flight that was busy longest ago; false if none.
  bool MakeRoom();
  void End(Conn* conn);
  // Ends what is due; the next time something falls due (max() if never). With mu_ held.
  Clock::time_point Enforce(Clock::time_point now);
  Clock::time_point Due(const Conn& c) const;
  // A descriptor below keep_descriptors_from, made from `fd` (closed); -1 when none can be had.
  int Low(int fd);
  void Wake();

  const Options opts_;
  const int port_;
  std::vector<sys::Fd> sockets_;
  sys::Fd epoll_, wake_;
  sys::Fd spare_;  // given up to take one connection in when no descriptor is left
  grpc::experimental::ExternalConnectionAcceptor* acceptor_ = nullptr;
  std::thread thread_;
  sys::Loop::Id source_ = 0, timer_ = 0;  // on opts_.loop, while started

  std::mutex mu_;
  std::condition_variable accepted_cv_;
  std::unordered_map<std::string, std::unique_ptr<Conn>> conns_;  // guarded by mu_, by key
  std::deque<int> recent_ports_;                                  // guarded by mu_
  Stats stats_;                                                   // guarded by mu_
  bool stopping_ = false;                                         // guarded by mu_
  absl::Status failure_;                                          // guarded by mu_
  // The heap is trimmed kTrimDelay after kTrimAfter connections, or kTrimAfterCalls calls in
  // flight, fewer than the most held since the last trim, and once more kTrimAgain later.
  static constexpr size_t kTrimAfter = 256;
  static constexpr size_t kTrimAfterCalls = 512;
  static constexpr std::chrono::seconds kTrimDelay{1};
  static constexpr std::chrono::seconds kTrimAgain{10};
  size_t peak_ = 0;                            // guarded by mu_
  size_t calls_ = 0, calls_peak_ = 0;          // guarded by mu_
  int trims_left_ = 0;                         // guarded by mu_
  std::optional<Clock::time_point> trim_at_;   // guarded by mu_
  std::optional<Clock::time_point> draining_;  // guarded by mu_
  // When the loop looks again on its own (the last turn's answer; max(): not known), so that a
  // bound falling due later needs no wake-up.
  Clock::time_point armed_ = Clock::time_point::max();  // guarded by mu_
};

}  // namespace brantix::net
