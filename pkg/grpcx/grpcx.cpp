#include "pkg/grpcx/grpcx.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <mutex>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "control.grpc.pb.h"
#include "grpcpp/ext/proto_server_reflection_plugin.h"
#include "grpcpp/generic/async_generic_service.h"
#include "grpcpp/grpcpp.h"
#include "health.grpc.pb.h"
#include "pkg/grpcx/health.h"
#include "pkg/grpcx/library_log.h"
#include "pkg/grpcx/workers.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/utf8.h"

namespace brantix::grpcx {
namespace {

std::string_view CodeName(grpc::StatusCode code) {
  auto i = static_cast<size_t>(code);
  return i < std::size(obs::kCodeNames) ? obs::kCodeNames[i] : "UNKNOWN";
}

// One control call: its context ends when the caller goes away or cancels, when its deadline
// passes, or when the agent cuts calls short; the reactor goes with the call.
class CallReactor final : public grpc::ServerUnaryReactor {
 public:
  CallReactor(grpc::CallbackServerContext* context, const ctx::CtxPtr& parent) {
    if (context->deadline() != std::chrono::system_clock::time_point::max()) {
      auto left = context->deadline() - std::chrono::system_clock::now();
      deadline_ = ctx::Clock::now() + std::chrono::duration_cast<ctx::Clock::duration>(left);
      std::tie(ctx_, cancel_) = ctx::WithDeadline(parent, *deadline_);
    } else {
      std::tie(ctx_, cancel_) = ctx::WithCancel(parent);
    }
  }
  ~CallReactor() override { cancel_(); }

  const ctx::CtxPtr& context() const { return ctx_; }

  void OnCancel() override {
    // The server cancels a call whose deadline has passed; that is the deadline, not the peer:
    // the context ends by its own deadline.
    if (deadline_ && ctx::Clock::now() + std::chrono::milliseconds(50) >= *deadline_) return;
    cancel_();
  }
  void OnDone() override { delete this; }

 private:
  std::optional<ctx::Clock::time_point> deadline_;
  ctx::CtxPtr ctx_;
  ctx::CancelFunc cancel_;
};

// The methods that run handlers, on messages this code decodes and encodes itself, so that a
// request that does not decode is answered the way every gRPC service answers it (INTERNAL).
using CallbackMethods = ::control::VMCreationService::WithRawCallbackMethod_CreateVM<
    ::control::VMCreationService::WithRawCallbackMethod_DeleteVM<
        ::control::VMCreationService::WithRawCallbackMethod_ScaleVM<
            ::control::VMCreationService::WithRawCallbackMethod_OperationVM<
                ::control::VMCreationService::WithRawCallbackMethod_ReCreateVM<
                    ::control::VMCreationService::WithRawCallbackMethod_InitVM<
                        ::control::VMCreationService::Service>>>>>>;

// The answer to a request whose payload does not decode, as every gRPC service words it.
grpc::Status Unmarshalling(const std::string& why) {
  return {grpc::StatusCode::INTERNAL,
          "grpc: error unmarshalling request: " +
              sys::ToValidUtf8(why.empty() ? "cannot parse invalid wire-format data" : why)};
}

// Answers every call the registered services do not know: UNIMPLEMENTED, naming the method and
// the service, or the service alone when it is unknown.
class UnknownCalls final : public grpc::CallbackGenericService {
 public:
  // `services`: the full names the server serves.
  explicit UnknownCalls(std::vector<std::string> services) : services_(std::move(services)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* c) override {
    class Refusal final : public grpc::ServerGenericBidiReactor {
     public:
      explicit Refusal(grpc::Status status) { Finish(status); }
      void OnDone() override { delete this; }
    };
    // "/package.Service/Method"
    std::string path = c->method();
    size_t slash = path.rfind('/');
    std::string service = slash == std::string::npos || slash == 0 ? "" : path.substr(1, slash - 1);
    std::string method = slash == std::string::npos ? path : path.substr(slash + 1);
    bool known = std::find(services_.begin(), services_.end(), service) != services_.end();
    std::string message = known ? "unknown method " + method + " for service " + service
                                : "unknown service " + service;
    return new Refusal({grpc::StatusCode::UNIMPLEMENTED, sys::ToValidUtf8(message)});
  }

 private:
  const std::vector<std::string> services_;
};

// The service: each method hands the call's context and request to its handler, run on one of
// the server's workers (a program run blocks it for as long as the program runs).
class server final : public CallbackMethods {
 public:
  server(control::Handlers& h, ctx::CtxPtr calls, obs::Observer& observer, Workers& workers)
      : h_(h), calls_(std::move(calls)), observer_(observer), workers_(workers) {}

  using CallbackMethods::CreateVM;
  using CallbackMethods::DeleteVM;
  using CallbackMethods::OperationVM;
  using CallbackMethods::ReCreateVM;
  using CallbackMethods::ScaleVM;

  grpc::ServerUnaryReactor* CreateVM(grpc::CallbackServerContext* c, const grpc::ByteBuffer* req,
                                     grpc::ByteBuffer* resp) override {
    return Start<::control::CreateVMRequest>(
        "CreateVM", c, req, resp,
        [this](const ctx::CtxPtr& ct, const auto& r) { return h_.HandCreateVM(ct, r); });
  }
  grpc::ServerUnaryReactor* DeleteVM(grpc::CallbackServerContext* c, const grpc::ByteBuffer* req,
                                     grpc::ByteBuffer* resp) override {
    return Start<::control::DeleteVMRequest>(
        "DeleteVM", c, req, resp,
        [this](const ctx::CtxPtr& ct, const auto& r) { return h_.HandDeleteVM(ct, r); });
  }
  grpc::ServerUnaryReactor* ScaleVM(grpc::CallbackServerContext* c, const grpc::ByteBuffer* req,
                                    grpc::ByteBuffer* resp) override {
    return Start<::control::ScaleVMRequest>(
        "ScaleVM", c, req, resp,
        [this](const ctx::CtxPtr& ct, const auto& r) { return h_.HandScaleVM(ct, r); });
  }
  grpc::ServerUnaryReactor* OperationVM(grpc::CallbackServerContext* c, const grpc::ByteBuffer* req,
                                        grpc::ByteBuffer* resp) override {
    return Start<::control::OperationVMRequest>(
        "OperationVM", c, req, resp,
        [this](const ctx::CtxPtr& ct, const auto& r) { return h_.HandPowerVM(ct, r); });
  }
  grpc::ServerUnaryReactor* ReCreateVM(grpc::CallbackServerContext* c, const grpc::ByteBuffer* req,
                                       grpc::ByteBuffer* resp) override {
    return Start<::control::ReCreateVMRequest>(
        "ReCreateVM", c, req, resp,
        [this](const ctx::CtxPtr& ct, const auto& r) { return h_.HandReCreateVM(ct, r); });
  }
  using CallbackMethods::InitVM;
  grpc::ServerUnaryReactor* InitVM(grpc::CallbackServerContext* c, const grpc::ByteBuffer* req,
                                   grpc::ByteBuffer*) override {
    ::control::InitVMRequest decoded;
    grpc::Status status = Decode(req, &decoded);
    if (status.ok()) status = {grpc::StatusCode::UNIMPLEMENTED, "method InitVM not implemented"};
    return Refuse("InitVM", c, status);
  }

 private:
  // Decodes the request and runs its handler on a worker, then answers with the result; the
  // call's method, code and time (taken around the handler) go to the observer.
  template <typename Req, typename Handle>
  grpc::ServerUnaryReactor* Start(std::string_view method, grpc::CallbackServerContext* c,
                                  const grpc::ByteBuffer* raw_req, grpc::ByteBuffer* raw_resp,
                                  Handle handle) {
    Req req;
    if (grpc::Status decoded = Decode(raw_req, &req); !decoded.ok()) {
      return Refuse(method, c, decoded);
    }
    auto* reactor = new CallReactor(c, calls_);
    workers_.Submit(
        [this, method, reactor, raw_resp, req = std::move(req), handle = std::move(handle)] {
          auto start = std::chrono::steady_clock::now();
          auto result = handle(reactor->context(), req);
          grpc::Status status = grpc::Status::OK;
          absl::Status call_err = reactor->context()->Err();
          if (call_err.code() == absl::StatusCode::kCancelled && calls_->Err().ok()) {
            // The caller gave up: that is what it got, whatever the killed program said.
            status = ToGrpcStatus(
                absl::CancelledError(result.ok() ? call_err.message() : result.status().message()));
          } else if (result.ok()) {
            bool own = false;
            grpc::ByteBuffer out;
            status = grpc::SerializationTraits<typename decltype(result)::value_type>::Serialize(
                *result, &out, &own);
            raw_resp->Swap(&out);
          } else if (calls_->Err().ok()) {
            status = ToGrpcStatus(result.status());
          } else {
            // A call cut short by the agent's forced stop failed because it was cancelled, whatever
            // its program's end looked like.
            status = ToGrpcStatus(absl::CancelledError(result.status().message()));
          }
          observer_.ControlCall(
              method, CodeName(status.error_code()),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
          reactor->Finish(status);  // the reactor may be gone once this returns
        });
    return reactor;
  }

  template <typename Req>
  static grpc::Status Decode(const grpc::ByteBuffer* raw, Req* req) {
    CaptureProtobufLog why;  // protobuf says why a message does not parse only in its log
    grpc::ByteBuffer encoded(*raw);
    grpc::Status decoded = grpc::SerializationTraits<Req>::Deserialize(&encoded, req);
    return decoded.ok() ? decoded : Unmarshalling(why.text());
  }

  // Answers at once, without running anything; counted like every other call.
  grpc::ServerUnaryReactor* Refuse(std::string_view method, grpc::CallbackServerContext* c,
                                   const grpc::Status& status) {
    observer_.ControlCall(method, CodeName(status.error_code()), 0);
    grpc::ServerUnaryReactor* reactor = c->DefaultReactor();
    reactor->Finish(status);
    return reactor;
  }

  control::Handlers& h_;
  const ctx::CtxPtr calls_;
  obs::Observer& observer_;
  Workers& workers_;
};

// Go's net.SplitHostPort for "host:port" with an optional bracketed host.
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

std::string ListenAddress(const config::GrpcSection& grpc) {
  return absl::StrFormat("%s:%d", grpc.Host, grpc.Port);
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

grpc::Status ToGrpcStatus(const absl::Status& err) {
  std::string msg = sys::ToValidUtf8(sys::Text(err));
  switch (err.code()) {
    case absl::StatusCode::kDeadlineExceeded:
      return {grpc::StatusCode::DEADLINE_EXCEEDED, msg};
    case absl::StatusCode::kCancelled:
      return {grpc::StatusCode::CANCELLED, msg};
    default:
      return {grpc::StatusCode::UNKNOWN, msg};
  }
}

struct ControlServer::State {
  config::GrpcSection cfg;
  mutable std::mutex mu;
  obs::Health health = obs::Health::kStarting;
  bool stopping = false;
  // The services and the workers outlive the server that calls them: members are destroyed in
  // reverse order.
  Workers workers;
  std::unique_ptr<::control::VMCreationService::Service> service;
  HealthService health_service;
  std::unique_ptr<UnknownCalls> unknown;
  std::shared_ptr<grpc::ServerCredentials> credentials;
  std::unique_ptr<grpc::Server> server;
};

ControlServer::ControlServer(config::GrpcSection cfg, control::Handlers& handlers,
                             ctx::CtxPtr calls, obs::Observer& observer)
    : state_(std::make_unique<State>()) {
  state_->cfg = std::move(cfg);
  state_->service = std::make_unique<server>(handlers, std::move(calls), observer, state_->workers);
}

ControlServer::~ControlServer() {
  if (state_->server) state_->server->Shutdown();
}

absl::Status ControlServer::Start() {
  const std::string address = ListenAddress(state_->cfg);
  absl::Status can = CheckListen(address);
  if (!can.ok())
    return absl::UnavailableError(absl::StrCat("listen tcp ", address, ": ", can.message()));

  RouteLibraryLogs();  // also how a request that does not decode learns protobuf's reason
  static std::once_flag plugins;
  std::call_once(plugins, [] { grpc::reflection::InitProtoReflectionServerBuilderPlugin(); });
  grpc::ServerBuilder builder;
  // Like a plain listener: a port that another socket holds is an error, not shared.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  std::string grpc_address =
      state_->cfg.Host.empty() ? absl::StrFormat("[::]:%d", state_->cfg.Port) : address;
  builder.AddListeningPort(
      grpc_address, state_->credentials ? state_->credentials : grpc::InsecureServerCredentials());
  builder.RegisterService(state_->service.get());
  builder.RegisterService(&state_->health_service);
  state_->unknown = std::make_unique<UnknownCalls>(std::vector<std::string>{
      kControlService, "grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection"});
  builder.RegisterCallbackGenericService(state_->unknown.get());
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

void ControlServer::SetCredentials(std::shared_ptr<grpc::ServerCredentials> credentials) {
  state_->credentials = std::move(credentials);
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
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard lock(state_->mu);
    if (state_->server == nullptr || state_->stopping) return false;
    channel = state_->server->InProcessChannel(grpc::ChannelArguments());
  }
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + limit);
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(kControlService);
  grpc::health::v1::HealthCheckResponse resp;
  return stub->Check(&c, req, &resp).ok();
}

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
  if (server != nullptr) server->Shutdown();  // waits for every call in progress
  {
    std::lock_guard lock(state_->mu);
    state_->health = obs::Health::kStopped;
  }
  std::printf("grpc server exit.\n");
  std::fflush(stdout);
}

absl::StatusOr<StopFunc> Init(const config::Config& cfg, control::Handlers& handlers,
                              ctx::CtxPtr calls) {
  auto server = std::make_shared<ControlServer>(cfg.Grpc.value_or(config::GrpcSection{}), handlers,
                                                std::move(calls));
  absl::Status started = server->Start();
  if (!started.ok()) return started;
  return StopFunc([server] { server->Stop(); });
}

}  // namespace brantix::grpcx
