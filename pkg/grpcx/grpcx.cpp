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
#include "grpcpp/ext/proto_server_reflection_plugin.h"
#include "grpcpp/generic/async_generic_service.h"
#include "grpcpp/grpcpp.h"
#include "grpcpp/resource_quota.h"
#include "health.grpc.pb.h"
#include "pkg/grpcx/accept_guard.h"
#include "pkg/grpcx/health.h"
#include "pkg/grpcx/library_log.h"
#include "pkg/grpcx/port_probe.h"
#include "pkg/grpcx/workers.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/utf8.h"

namespace brantix::grpcx {
namespace {

// Splits "host:port" into its parts; an IPv6 host is written in brackets ("[::1]:50051"). The
// host may be empty (all addresses); the port must be there.
absl::Status SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return absl::InvalidArgumentError(
        absl::StrCat("address ", address, ": missing port in address"));
  }
  std::string h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') {
      return absl::InvalidArgumentError(
          absl::StrCat("address ", address, ": missing ']' in address"));
    }
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return absl::InvalidArgumentError(
        absl::StrCat("address ", address, ": too many colons in address"));
  }
  *host = h;
  *port = address.substr(colon + 1);
  return absl::OkStatus();
}

}  // namespace

std::string ListenAddress(const std::string& host, int port) {
  return absl::StrFormat("%s:%d", host, port);
}

absl::Status CheckListen(const std::string& address) {
  std::string host, port;
  absl::Status split = SplitHostPort(address, &host, &port);
  if (!split.ok()) return split;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return absl::InvalidArgumentError(rc == EAI_SERVICE
                                          ? absl::StrCat("unknown port ", port)
                                          : absl::StrCat("lookup ", host, ": no such host"));
  }
  // The wildcard: the dual-stack IPv6 address when there is one.
  const addrinfo* pick = res;
  if (host.empty()) {
    for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET6) pick = a;
    }
  }
  absl::Status result;
  int fd = socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    result = absl::InternalError(absl::StrCat("socket: ", sys::Reason(errno)));
  } else {
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (pick->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
      result = absl::UnavailableError(absl::StrCat("bind: ", sys::Reason(errno)));
    }
    close(fd);
  }
  freeaddrinfo(res);
  return result;
}

ServerLimits DefaultLimits(const sys::Limits& l, std::optional<int64_t> max_calls,
                           std::optional<int64_t> max_queued) {
  constexpr uint64_t kMaxRunning = 256, kMaxQueued = 1024;
  constexpr uint64_t kDescriptorsPerCall = 4, kTasksPerCall = 3, kMemoryPerCall = 17 << 20;
  // For what is not a call: listeners, gRPC's own threads and wake-ups, log, metrics, the
  // report channels and some connections.
  constexpr uint64_t kReservedDescriptors = 256, kReservedTasks = 64;
  uint64_t calls = kMaxRunning;
  auto budget = [](uint64_t have, uint64_t reserved, uint64_t each) {
    return have > reserved ? (have - reserved) / each : 0;
  };
  calls = std::min(calls, budget(l.descriptors, kReservedDescriptors, kDescriptorsPerCall));
  if (l.tasks) calls = std::min(calls, budget(*l.tasks, kReservedTasks, kTasksPerCall));
  if (l.memory) calls = std::min(calls, budget(*l.memory, 0, kMemoryPerCall));
  calls = std::max<uint64_t>(calls, 1);
  if (max_calls) calls = static_cast<uint64_t>(*max_calls);
  ServerLimits limits;
  limits.calls = {.max_running = static_cast<int>(calls),
                  .max_queued = static_cast<int>(max_queued.value_or(kMaxQueued))};
  // Connections stop short of the descriptors that running calls and the reserve need.
  uint64_t kept = calls * kDescriptorsPerCall + kReservedDescriptors / 4;
  limits.keep_descriptors_from =
      l.descriptors > kept + 16
          ? static_cast<int>(std::min<uint64_t>(l.descriptors - kept, 1 << 30))
          : 0;
  return limits;
}

struct ControlServer::State {
  State(Options o, control_proto::Handlers& handlers, ctx::CtxPtr parent, obs::Observer& observer)
      : opts(std::move(o)),
        limits(opts.limits),
        gate(opts.client_names),
        admission(limits.calls),
        host{handlers, nullptr, observer, workers, admission, gate},
        health_service(gate) {
    std::tie(calls, cancel_calls) = ctx::WithCancel(parent);
    host.calls = calls;
    service = NewControlService(host);
  }

  const Options opts;
  const ServerLimits limits;
  const CallerGate gate;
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
  // The services and the workers outlive the server that calls them: members are destroyed in
  // reverse order.
  Workers workers;
  Admission admission;
  CallHost host;
  std::unique_ptr<grpc::Service> service;
  HealthService health_service;
  std::unique_ptr<grpc::CallbackGenericService> unknown;
  std::unique_ptr<grpc::Server> server;
};

ControlServer::ControlServer(Options options, control_proto::Handlers& handlers, ctx::CtxPtr calls,
                             obs::Observer& observer)
    : state_(std::make_unique<State>(std::move(options), handlers, std::move(calls), observer)) {
  State* st = state_.get();
  state_->admission.OnChange([st] {
    std::lock_guard lock(st->mu);
    st->changed.notify_all();
  });
}

ControlServer::~ControlServer() {
  if (state_->server) {
    CancelCalls();
    state_->server->Shutdown();
  }
}

absl::Status ControlServer::Start() {
  const Options& opts = state_->opts;
  const std::string address = ListenAddress(opts.host, opts.port);
  absl::Status can = CheckListen(address);
  if (!can.ok())
    return absl::UnavailableError(absl::StrCat("listen tcp ", address, ": ", can.message()));

  RouteLibraryLogs();  // also how a request that does not decode learns protobuf's reason
  GuardAccept(state_->limits.keep_descriptors_from);
  static std::once_flag plugins;
  std::call_once(plugins, [] { grpc::reflection::InitProtoReflectionServerBuilderPlugin(); });
  grpc::ServerBuilder builder;
  // Like a plain listener: a port that another socket holds is an error, not shared.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Connections that never speak, or speak no more, are let go.
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(state_->limits.handshake.count()));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                             static_cast<int>(state_->limits.idle.count()));
  // Server reflection is the one service on gRPC's thread-per-call API: a few at a time.
  grpc::ResourceQuota quota("control");
  quota.SetMaxThreads(16);
  builder.SetResourceQuota(quota);
  std::string grpc_address = opts.host.empty() ? absl::StrFormat("[::]:%d", opts.port) : address;
  builder.AddListeningPort(grpc_address,
                           opts.credentials ? opts.credentials : grpc::InsecureServerCredentials(),
                           &state_->port);
  builder.RegisterService(state_->service.get());
  builder.RegisterService(&state_->health_service);
  state_->unknown = NewUnknownCalls(
      {kControlService, "grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection"});
  builder.RegisterCallbackGenericService(state_->unknown.get());
  if (!state_->gate.open()) {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> gates;
    gates.push_back(NewGateInterceptor(state_->gate));
    builder.experimental().SetInterceptorCreators(std::move(gates));
  }
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return absl::CancelledError("stopped before it started");
  state_->server = builder.BuildAndStart();
  if (!state_->server) {
    return absl::UnavailableError(
        absl::StrCat("listen tcp ", address, ": cannot start the server"));
  }
  state_->health_service.SetServing(kControlService, true);
  state_->health = obs::Health::kServing;
  std::printf("grpc server listening on: %s\n", address.c_str());
  std::fflush(stdout);
  return absl::OkStatus();
}

const ServerLimits& ControlServer::limits() const { return state_->limits; }

int ControlServer::port() const {
  std::lock_guard lock(state_->mu);
  return state_->port;
}

obs::Health ControlServer::health() const {
  std::lock_guard lock(state_->mu);
  return state_->health;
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
  auto until = std::chrono::steady_clock::now() + limit;
  if (!AcceptsConnections(state_->opts.host, port(), limit)) {
    return false;
  }
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + (until - std::chrono::steady_clock::now()));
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
  state_->admission.DropAll({grpc::StatusCode::CANCELLED, std::string(ctx::Canceled().message())});
  std::lock_guard lock(state_->mu);
  state_->changed.notify_all();
}

int ControlServer::running() { return state_->admission.running(); }
int ControlServer::queued() { return state_->admission.queued(); }
int ControlServer::watchers() { return state_->health_service.watchers(); }

void ControlServer::Stop() {
  grpc::Server* server = nullptr;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->stopping = true;
    state_->health = obs::Health::kNotServing;
    server = state_->server.get();
    // Watchers see every service go NOT_SERVING, and their streams end, before the connection
    // closes.
    state_->health_service.Shutdown();
  }
  if (server != nullptr) {
    State* st = state_.get();
    {
      // Each check ends by its own deadline (a second at most).
      std::unique_lock lock(st->mu);
      st->changed.wait(lock, [st] { return st->probes == 0; });
    }
    std::thread shutdown([st, server] {
      server->Shutdown();  // waits for every call in progress
      std::lock_guard lock(st->mu);
      st->shut_down = true;
      st->changed.notify_all();
    });
    // Once no handler runs or waits (at once when forced), what still holds the shutdown is an
    // answer or a stream a peer does not take: after a grace, it is cancelled. A call the
    // transport was still setting up when that happened is not among the cancelled ones, so
    // the cancel is repeated, a grace apart, until the shutdown ends.
    using Clock = std::chrono::steady_clock;
    constexpr Clock::time_point kNone = Clock::time_point::max();
    std::unique_lock lock(st->mu);
    Clock::time_point cancel_at = kNone;
    while (!st->shut_down) {
      bool busy = !st->forced && st->admission.running() + st->admission.queued() > 0;
      if (busy) {
        cancel_at = kNone;
        st->changed.wait(lock);
        continue;
      }
      auto grace = st->forced ? std::chrono::milliseconds(1000) : st->limits.undelivered_grace;
      auto now = Clock::now();
      if (cancel_at == kNone) cancel_at = now + grace;
      if (now >= cancel_at) {
        grpc_server_cancel_all_calls(server->c_server());
        cancel_at = now + std::max(grace, std::chrono::milliseconds(100));
        continue;
      }
      st->changed.wait_until(lock, cancel_at);
    }
    lock.unlock();
    shutdown.join();
  }
  {
    std::lock_guard lock(state_->mu);
    state_->health = obs::Health::kStopped;
  }
  std::printf("grpc server exit.\n");
  std::fflush(stdout);
}

}  // namespace brantix::grpcx
