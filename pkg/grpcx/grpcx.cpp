#include "pkg/grpcx/grpcx.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "control.grpc.pb.h"
#include "grpcpp/grpcpp.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/utf8.h"

namespace brantix::grpcx {
namespace {

// The service: each method hands the call's context and request to its handler.
class server final : public ::control::VMCreationService::Service {
 public:
  server(control::Handlers& h, ctx::CtxPtr calls) : h_(h), calls_(std::move(calls)) {}

  grpc::Status CreateVM(grpc::ServerContext* c, const ::control::CreateVMRequest* req,
                        ::control::CreateVMResponse* resp) override {
    return Answer(h_.HandCreateVM(CallContext(c, calls_), *req), resp);
  }
  grpc::Status DeleteVM(grpc::ServerContext* c, const ::control::DeleteVMRequest* req,
                        ::control::DeleteVMResponse* resp) override {
    return Answer(h_.HandDeleteVM(CallContext(c, calls_), *req), resp);
  }
  grpc::Status ScaleVM(grpc::ServerContext* c, const ::control::ScaleVMRequest* req,
                       ::control::ScaleVMResponse* resp) override {
    return Answer(h_.HandScaleVM(CallContext(c, calls_), *req), resp);
  }
  grpc::Status OperationVM(grpc::ServerContext* c, const ::control::OperationVMRequest* req,
                           ::control::OperationVMResponse* resp) override {
    return Answer(h_.HandPowerVM(CallContext(c, calls_), *req), resp);
  }
  grpc::Status ReCreateVM(grpc::ServerContext* c, const ::control::ReCreateVMRequest* req,
                          ::control::ReCreateVMResponse* resp) override {
    return Answer(h_.HandReCreateVM(CallContext(c, calls_), *req), resp);
  }
  grpc::Status InitVM(grpc::ServerContext*, const ::control::InitVMRequest*,
                      ::control::InitVMResponse*) override {
    return {grpc::StatusCode::UNIMPLEMENTED, "method InitVM not implemented"};
  }

 private:
  template <typename Resp>
  grpc::Status Answer(absl::StatusOr<Resp> result, Resp* resp) {
    if (!result.ok()) {
      // A call cut short by the agent's forced stop failed because it was cancelled, whatever
      // its program's end looked like.
      if (!calls_->Err().ok()) {
        return {grpc::StatusCode::CANCELLED, sys::ToValidUtf8(sys::Text(result.status()))};
      }
      return ToGrpcStatus(result.status());
    }
    *resp = *std::move(result);
    return grpc::Status::OK;
  }

  control::Handlers& h_;
  const ctx::CtxPtr calls_;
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

enum class State { kCreated, kServing, kStopped };

struct Shared {
  std::mutex mu;
  State state = State::kCreated;
  // The service outlives the server that calls it: members are destroyed in reverse order.
  std::unique_ptr<::control::VMCreationService::Service> service;
  std::unique_ptr<grpc::Server> server;
  std::thread task;
};

[[noreturn]] void Fatal(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(2);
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

ctx::CtxPtr CallContext(grpc::ServerContext* context, const ctx::CtxPtr& parent) {
  std::optional<ctx::Clock::time_point> deadline;
  if (context->deadline() != std::chrono::system_clock::time_point::max()) {
    auto left = context->deadline() - std::chrono::system_clock::now();
    deadline = ctx::Clock::now() + std::chrono::duration_cast<ctx::Clock::duration>(left);
  }
  // The server cancels a call whose deadline has passed; that is the deadline, not the peer.
  auto probe = [context, deadline]() -> absl::Status {
    if (!context->IsCancelled()) return absl::OkStatus();
    if (deadline && ctx::Clock::now() + std::chrono::milliseconds(50) >= *deadline) {
      return ctx::DeadlineExceeded();
    }
    return ctx::Canceled();
  };
  return ctx::WithProbe(parent, probe, deadline).first;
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

StopFunc Init(const config::Config& cfg, control::Handlers& handlers, ctx::CtxPtr calls) {
  auto shared = std::make_shared<Shared>();
  shared->service = std::make_unique<server>(handlers, std::move(calls));
  const config::GrpcSection grpc_cfg = cfg.Grpc.value_or(config::GrpcSection{});

  shared->task = std::thread([shared, grpc_cfg] {
    const std::string address = ListenAddress(grpc_cfg);
    {
      std::lock_guard lock(shared->mu);
      if (shared->state == State::kStopped) return;  // stopped before serving began
    }
    absl::Status can = CheckListen(address);
    if (!can.ok()) Fatal(absl::StrCat("listen tcp ", address, ": ", can.message()));

    grpc::ServerBuilder builder;
    // Like a plain listener: a port that another socket holds is an error, not shared.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    std::string grpc_address =
        grpc_cfg.Host.empty() ? absl::StrFormat("[::]:%d", grpc_cfg.Port) : address;
    builder.AddListeningPort(grpc_address, grpc::InsecureServerCredentials());
    builder.RegisterService(shared->service.get());
    {
      std::lock_guard lock(shared->mu);
      if (shared->state == State::kStopped) return;
      shared->server = builder.BuildAndStart();
      if (!shared->server) Fatal(absl::StrCat("listen tcp ", address, ": cannot start the server"));
      shared->state = State::kServing;
    }
    std::printf("grpc server listening on: %s\n", address.c_str());
    std::fflush(stdout);
    shared->server->Wait();
  });

  return [shared] {
    bool serving;
    {
      std::lock_guard lock(shared->mu);
      serving = shared->state == State::kServing;
      shared->state = State::kStopped;
    }
    if (serving) shared->server->Shutdown();  // waits for every call in progress
    if (shared->task.joinable()) shared->task.join();
    std::printf("grpc server exit.\n");
    std::fflush(stdout);
  };
}

}  // namespace brantix::grpcx
