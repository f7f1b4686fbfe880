#include "pkg/grpcx/caller.h"

#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "grpc/grpc_security_constants.h"
#include "pkg/calls/replay.h"
#include "pkg/logx/logger.h"
#include "pkg/net/listener.h"
#include "pkg/sys/handoff.h"

namespace brantix::grpcx {

Caller CallerOf(const grpc::ServerContextBase& context) {
  Caller caller{context.peer(), {}};
  std::shared_ptr<const grpc::AuthContext> auth = context.auth_context();
  // Without an authenticated peer the names stay empty, so a gate with a non-empty list refuses
  // this caller.
  if (auth == nullptr || !auth->IsPeerAuthenticated()) return caller;
  for (const grpc::string_ref& n : auth->FindPropertyValues(GRPC_PEER_DNS_PROPERTY_NAME)) {
    caller.names.emplace_back(n.data(), n.size());
  }
  // The common name counts only when there is no DNS name; a certificate with both is known by its
  // DNS names alone.
  if (caller.names.empty()) {
    for (const grpc::string_ref& n : auth->FindPropertyValues(GRPC_X509_CN_PROPERTY_NAME)) {
      caller.names.emplace_back(n.data(), n.size());
    }
  }
  return caller;
}

std::string CallerScope(const Caller& caller) {
  return calls::CallerScope(caller.address, caller.names);
}

void CallerGate::SetAllowed(std::vector<std::string> allowed) {
  auto next = std::make_shared<const std::vector<std::string>>(std::move(allowed));
  std::lock_guard lock(mu_);
  allowed_ = std::move(next);
}

std::shared_ptr<const std::vector<std::string>> CallerGate::Allowed() const {
  std::lock_guard lock(mu_);
  return allowed_;
}

bool CallerGate::Admit(const Caller& caller, std::string_view method) const {
  // The snapshot keeps this list alive and unchanged through the loops even if SetAllowed swaps in
  // another, and the lock is not held while comparing, logging or calling on_refuse_.
  std::shared_ptr<const std::vector<std::string>> list = Allowed();
  if (list->empty()) return true;
  for (const std::string& name : caller.names) {
    for (const std::string& allowed : *list) {
      // One match between any name and any entry is enough: names {a, B} pass a list of {b}.
      if (absl::EqualsIgnoreCase(name, allowed)) return true;
    }
  }
  std::string names = caller.names.empty() ? "(none)" : absl::StrJoin(caller.names, ",");
  logx::Log().Warn("refused a caller: its certificate names none of [Grpc] client_names",
                   {logx::String("names", names), logx::String("address", caller.address),
                    logx::String("method", method)});
  if (on_refuse_) on_refuse_(caller.address);
  return false;
}

grpc::Status Refused() {
  return {grpc::StatusCode::PERMISSION_DENIED, "certificate names none of the allowed callers"};
}

namespace {

class CallCounter final : public grpc::experimental::Interceptor {
 public:
  CallCounter(grpc::experimental::ServerRpcInfo* info, net::Listener& listener)
      : info_(info), listener_(listener) {}
  // gRPC runs each hook point and the destruction on threads of its own, one after another (see
  // sys::HandOff).
  ~CallCounter() override {
    sys::TakeOver(this);
    if (!peer_.empty()) listener_.CallEnded(peer_);
  }
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    sys::TakeOver(this);
    if (peer_.empty() &&
        methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      peer_ = info_->server_context()->peer();
      listener_.CallStarted(peer_);
    }
    sys::HandOff(this);
    methods->Proceed();
  }

 private:
  grpc::experimental::ServerRpcInfo* const info_;
  net::Listener& listener_;
  std::string peer_;
};

class CallCounterFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CallCounterFactory(net::Listener& listener) : listener_(listener) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    return new CallCounter(info, listener_);
  }

 private:
  net::Listener& listener_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewCallCounter(
    net::Listener& listener) {
  return std::make_unique<CallCounterFactory>(listener);
}

}  // namespace brantix::grpcx
