#include "pkg/grpcx/grpcx.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "control.grpc.pb.h"
#include "grpc/grpc.h"
#include "grpcpp/generic/async_generic_service.h"
#include "grpcpp/grpcpp.h"
#include "health.grpc.pb.h"
#include "pkg/grpcx/health.h"
#include "pkg/grpcx/library_log.h"
#include "pkg/grpcx/reflection.h"
#include "pkg/logx/async.h"
#include "pkg/net/listener.h"
#include "pkg/net/port_probe.h"
#include "pkg/sys/address.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/start_gate.h"
#include "pkg/sys/thread.h"
#include "pkg/sys/utf8.h"
#include "pkg/workers/workers.h"

namespace brantix::grpcx {
std::string ListenAddress(const sys::Host& host, int port) {
  return absl::StrCat(host.text(), ":", port);
}

absl::Status CheckListen(const sys::Host& host, int port) {
  absl::StatusOr<std::unique_ptr<net::Listener>> l = net::Listener::Open(host, port, {});
  if (!l.ok()) {
    // Without its "listen tcp ADDR: " (the caller says which address it is about).
    std::string_view why = sys::Text(l.status());
    if (const std::string prefix = net::ListenPrefix(host, port); why.starts_with(prefix)) {
      why.remove_prefix(prefix.size());
    }
    return sys::WithErrno(absl::Status(l.status().code(), std::string(why)),
                          sys::ErrnoOf(l.status()));
  }
  return absl::OkStatus();
}

namespace {

// Operations run on the workers only once a lane gave them a place: as many threads as places
// (0: no bound).
int WorkerLimit(const calls::Admission::Limits& calls, const calls::Admission::Limits& power) {
  if (calls.max_running <= 0 || power.max_running <= 0) return 0;
  return calls.max_running + power.max_running;
}

}  // namespace

struct ControlServer::State {
  State(Options o, control_proto::Handlers& handlers, const ctx::CtxPtr& parent,
        obs::Observer& observer)
      : opts(std::move(o)),
        limits(opts.limits),
        gate(opts.client_names),
        lanes{calls::Admission(limits.calls), calls::Admission(limits.power)},
        // In each lane, the operations waiting for their VM, the callers joined to one in
        // progress and the operations waiting for a place together are at most its max_queued.
        vms([this](int lane) { return RoomToWait(host, lane); }),
        replay({.keep = opts.replay}),
        finish_abandoned(opts.finish_abandoned),
        host{handlers,
             nullptr,
             observer,
             workers,
             lanes,
             vms,
             joined,
             replay,
             gate,
             opts.vm_of_domain,
             finish_abandoned,
             opts.placement_refusal,
             opts.audit,
             opts.events},
        health_service(gate),
        services(ServiceNames(opts.status != nullptr)),
        reflection(gate, services) {
    if (opts.status) {
      status_service = std::make_unique<StatusService>(
          gate, opts.status, opts.set_drain, opts.guest_info, observer, opts.audit, opts.events);
    }
    workers.SetLimit(WorkerLimit(limits.calls, limits.power));
    for (int i = 0; i < calls::kLanes; ++i) {
      lanes[i].CountAlso([this, i] { return WaitingBeside(host, i); });
      lanes[i].OnChange([this] {
        std::lock_guard lock(mu);
        changed.notify_all();
      });
    }
    std::tie(calls, cancel_calls) = ctx::WithCancel(parent);
    host.calls = calls;
    service = NewControlService(host, ops);
  }

  int Running() {
    int n = 0;
    for (calls::Admission& lane : lanes) n += lane.running();
    return n;
  }
  int Queued() {
    int n = 0;
    for (calls::Admission& lane : lanes) n += lane.queued();
    return n;
  }

  const Options opts;
  const ServerLimits limits;
  static std::vector<std::string> ServiceNames(bool status) {
    std::vector<std::string> names = {kControlService, "grpc.health.v1.Health",
                                      "grpc.reflection.v1alpha.ServerReflection"};
    if (status) names.push_back(kStatusService);
    return names;
  }
  CallerGate gate;
  int port = 0;       // bound
  ctx::CtxPtr calls;  // the calls' parent, cancelled by CancelCalls
  ctx::CancelFunc cancel_calls;
  mutable std::mutex mu;
  std::condition_variable changed;  // what runs or waits, the shutdown's end, a forced stop
  obs::Health health = obs::Health::kStarting;
  bool stopping = false;
  int probes = 0;  // Responsive checks in flight: the shutdown waits for them
  bool forced = false;
  bool shut_down = false;
  // Members go in the reverse order: the server first, then what it calls; the workers are
  // joined before the lanes their calls leave go.
  std::array<calls::Admission, calls::kLanes> lanes;
  calls::VmTurns vms;
  std::array<std::atomic<int>, calls::kLanes> joined{};
  calls::ReplayCache replay;
  std::atomic<bool> finish_abandoned;
  // No thread waits for calls for good: an idle one ends after a minute.
  workers::Workers workers{std::chrono::seconds(60), /*keep=*/0};
  CallHost host;
  Operations ops{host};
  std::unique_ptr<grpc::Service> service;
  HealthService health_service;
  const std::vector<std::string> services;
  ReflectionService reflection;
  std::unique_ptr<StatusService> status_service;
  std::unique_ptr<grpc::CallbackGenericService> unknown;
  std::unique_ptr<net::Listener> listener;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
  std::unique_ptr<grpc::Server> server;
};

ControlServer::ControlServer(Options options, control_proto::Handlers& handlers,
                             const ctx::CtxPtr& calls, obs::Observer& observer)
    : state_(std::make_unique<State>(std::move(options), handlers, calls, observer)) {}

// A server destroyed without a stop takes the stop's one path, with what still runs cut short.
ControlServer::~ControlServer() {
  CancelCalls();
  Stop();
}

absl::Status ControlServer::Start() {
  const Options& opts = state_->opts;
  absl::StatusOr<std::unique_ptr<net::Listener>> listener =
      net::Listener::Open(opts.host, opts.port,
                          {.keep_descriptors_from = state_->limits.keep_descriptors_from,
                           .first_call = state_->limits.first_call,
                           .idle = state_->limits.idle,
                           .wait = state_->limits.listener_wait,
                           .loop = opts.loop});
  if (!listener.ok()) return listener.status();

  RouteLibraryLogs();  // also how a request that does not decode learns protobuf's reason
  grpc::ServerBuilder builder;
  // Connections that never finish their handshake, or carry no call for long, are let go.
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(state_->limits.handshake.count()));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                             static_cast<int>(state_->limits.idle.count()));
  // A peer may hold so many calls at once on one connection; more wait on its side, where
  // they cost the agent nothing.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  // The agent takes the connections itself and hands them over (see net::Listener).
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor =
      builder.experimental().AddExternalConnectionAcceptor(
          grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
          opts.credentials ? opts.credentials : grpc::InsecureServerCredentials());
  builder.RegisterService(state_->service.get());
  builder.RegisterService(&state_->health_service);
  builder.RegisterService(&state_->reflection);
  if (state_->status_service) builder.RegisterService(state_->status_service.get());
  state_->unknown = NewUnknownCalls(state_->services, state_->host.observer);
  builder.RegisterCallbackGenericService(state_->unknown.get());
  net::Listener* l = listener->get();
  state_->gate.OnRefuse([l](std::string_view peer) { l->Refused(peer); });
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> hooks;
  hooks.push_back(NewCallCounter(*l));
  builder.experimental().SetInterceptorCreators(std::move(hooks));
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return absl::CancelledError("stopped before it started");
  state_->listener = *std::move(listener);
  state_->acceptor = std::move(acceptor);
  state_->server = builder.BuildAndStart();
  const std::string address = ListenAddress(opts.host, state_->listener->port());
  if (!state_->server) {
    return absl::UnavailableError(
        absl::StrCat("listen tcp ", address, ": cannot start the server"));
  }
  if (absl::Status s = state_->listener->Start(state_->acceptor.get()); !s.ok()) {
    state_->server->Shutdown();
    return s;
  }
  state_->port = state_->listener->port();
  state_->health_service.SetServing(kControlService, true);
  state_->health = obs::Health::kServing;
  logx::PrintLine("grpc server listening on: " + address);
  return absl::OkStatus();
}

ServerLimits ControlServer::limits() const {
  ServerLimits l = state_->limits;
  l.calls = state_->lanes[static_cast<int>(calls::Lane::kScript)].limits();
  l.power = state_->lanes[static_cast<int>(calls::Lane::kPower)].limits();
  return l;
}

int ControlServer::port() const {
  std::lock_guard lock(state_->mu);
  return state_->port;
}

obs::Health ControlServer::health() const {
  net::Listener* listener = nullptr;
  obs::Health h;
  {
    std::lock_guard lock(state_->mu);
    h = state_->health;
    listener = state_->listener.get();
  }
  // A listener that cannot wait for connections takes none: not serving until it can again.
  if (h == obs::Health::kServing && listener != nullptr && !listener->failure().ok()) {
    return obs::Health::kNotServing;
  }
  return h;
}

void ControlServer::SetServing(const std::string& service, bool serving) {
  std::lock_guard lock(state_->mu);
  if (state_->server == nullptr || state_->stopping) return;
  state_->health_service.SetServing(service, serving);
}

bool ControlServer::Responsive(std::chrono::milliseconds limit) {
  // A call over the in-process channel must not race the server's shutdown (gRPC crashes
  // making it): Stop waits for the checks in flight, and none starts once it has begun.
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard lock(state_->mu);
    if (state_->server == nullptr || state_->stopping) return false;
    channel = state_->server->InProcessChannel(grpc::ChannelArguments());
    ++state_->probes;
  }
  absl::Cleanup done = [this] {
    std::lock_guard lock(state_->mu);
    --state_->probes;
    state_->changed.notify_all();
  };
  auto until = sys::SteadyNow() + limit;
  if (!net::AcceptsConnections(*state_->listener, state_->opts.host, limit)) return false;
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext c;
  c.set_deadline(sys::WallNow() + (until - sys::SteadyNow()));
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(kControlService);
  grpc::health::v1::HealthCheckResponse resp;
  return stub->Check(&c, req, &resp).ok();
}

void ControlServer::CancelCalls() {
  {
    std::lock_guard lock(state_->mu);
    state_->forced = true;
  }
  state_->cancel_calls();
  grpc::Status cancelled(grpc::StatusCode::CANCELLED, std::string(ctx::Canceled().message()));
  state_->vms.DropAll(cancelled);
  for (calls::Admission& lane : state_->lanes) lane.DropAll(cancelled);
  std::lock_guard lock(state_->mu);
  state_->changed.notify_all();
}

void ControlServer::RefuseNewCalls() {
  grpc::Status stopping(grpc::StatusCode::UNAVAILABLE, sys::kStopping);
  state_->vms.Close(stopping);
  for (calls::Admission& lane : state_->lanes) lane.Close(stopping);
}

int ControlServer::waiting_for_vm() { return state_->vms.waiting(); }

int ControlServer::callers() { return state_->ops.callers(); }

void ControlServer::SetFinishAbandoned(bool on) { state_->finish_abandoned = on; }

void ControlServer::SetReplay(std::chrono::seconds keep) { state_->replay.SetKeep(keep); }

void ControlServer::SetCallLimits(calls::Admission::Limits calls, calls::Admission::Limits power) {
  state_->workers.SetLimit(WorkerLimit(calls, power));
  state_->lanes[static_cast<int>(calls::Lane::kScript)].SetLimits(calls);
  state_->lanes[static_cast<int>(calls::Lane::kPower)].SetLimits(power);
}

void ControlServer::SetClientNames(std::vector<std::string> names) {
  state_->gate.SetAllowed(std::move(names));
}

int ControlServer::running() { return state_->Running(); }
int ControlServer::queued() { return state_->Queued(); }
int ControlServer::running(calls::Lane lane) {
  return state_->lanes[static_cast<int>(lane)].running();
}
int ControlServer::queued(calls::Lane lane) {
  return state_->lanes[static_cast<int>(lane)].queued();
}
int ControlServer::watchers() { return state_->health_service.watchers(); }

net::Listener::Stats ControlServer::connections() {
  net::Listener* l = nullptr;
  {
    std::lock_guard lock(state_->mu);
    l = state_->listener.get();
  }
  return l != nullptr ? l->stats() : net::Listener::Stats{};
}

void ControlServer::Stop() {
  grpc::Server* server = nullptr;
  RefuseNewCalls();
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->stopping = true;
    state_->health = obs::Health::kNotServing;
    server = state_->server.get();
    // Watchers see every service go NOT_SERVING, and their streams end, before the connection
    // closes.
    state_->health_service.Shutdown();
    if (state_->opts.events != nullptr) state_->opts.events->Shutdown();
  }
  if (server == nullptr) {  // never started, or its start failed: nothing was served
    if (state_->listener) state_->listener->Stop();
    std::lock_guard lock(state_->mu);
    state_->health = obs::Health::kStopped;
    return;
  }
  {
    State* st = state_.get();
    {
      // Each check ends by its own deadline (a second at most). The calls in progress run to
      // their end (at once when forced) before gRPC's own shutdown begins: meanwhile every
      // other call is answered "the agent is stopping" by admission, where gRPC's shutdown
      // would cancel the calls it had not yet handed over.
      std::unique_lock lock(st->mu);
      st->changed.wait(lock, [st] {
        return st->probes == 0 &&
               (st->forced || st->Running() + st->Queued() + st->vms.waiting() == 0);
      });
    }
    st->listener->Drain();  // no new connection, and idle ones go once gRPC has said goodbye
    auto shut = [st, server] {
      server->Shutdown();  // waits for every call in progress
      std::lock_guard lock(st->mu);
      st->shut_down = true;
      st->changed.notify_all();
    };
    absl::StatusOr<std::thread> shutdown = sys::StartThread("brantix-shutdown", shut);
    if (!shutdown.ok()) {
      // No thread to spare: what a peer does not take is cut off after the grace, here.
      server->Shutdown(sys::WallNow() + st->limits.undelivered_grace);
      std::lock_guard lock(st->mu);
      st->shut_down = true;
    }
    // Once no handler runs or waits (at once when forced), what still holds the shutdown is an
    // answer or a stream a peer does not take: after a grace, it is cancelled. A call the
    // transport was still setting up when that happened is not among the cancelled ones, so
    // the cancel is repeated, a grace apart, until the shutdown ends.
    using Clock = std::chrono::steady_clock;
    constexpr Clock::time_point kNone = Clock::time_point::max();
    std::unique_lock lock(st->mu);
    Clock::time_point cancel_at = kNone;
    bool was_forced = st->forced;
    while (!st->shut_down) {
      // A second signal during the grace cuts it to its own, shorter one.
      if (st->forced && !was_forced) {
        was_forced = true;
        cancel_at = kNone;
      }
      bool busy = !st->forced && st->Running() + st->Queued() > 0;
      if (busy) {
        cancel_at = kNone;
        st->changed.wait(lock);
        continue;
      }
      auto grace = st->forced ? std::chrono::milliseconds(1000) : st->limits.undelivered_grace;
      auto now = sys::SteadyNow();
      if (cancel_at == kNone) cancel_at = now + grace;
      if (now >= cancel_at) {
        // What a peer holds by not reading ends with its connection: gRPC's cancel cannot get
        // past a write the peer's full socket holds.
        grpc_server_cancel_all_calls(server->c_server());
        st->listener->CloseAll();
        cancel_at = now + std::max(grace, std::chrono::milliseconds(100));
        continue;
      }
      st->changed.wait_until(lock, cancel_at);
    }
    lock.unlock();
    if (shutdown.ok()) shutdown->join();
    st->listener->Stop();
  }
  {
    std::lock_guard lock(state_->mu);
    state_->health = obs::Health::kStopped;
  }
  logx::PrintLine("grpc server exit.");
}

}  // namespace brantix::grpcx
