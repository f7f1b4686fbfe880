#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "grpcpp/server_context.h"
#include "grpcpp/support/server_interceptor.h"

namespace brantix::net {
class Listener;
}  // namespace brantix::net

namespace brantix::grpcx {

// Who calls: the peer's address ("ipv4:192.0.2.1:53012") and, under mutual TLS, the names its
// certificate carries (its DNS subjectAltNames, else its common name).
struct Caller {
  std::string address;
  std::vector<std::string> names;
};
Caller CallerOf(const grpc::ServerContextBase& context);
// Who the caller is for its idempotency keys (calls::CallerScope).
std::string CallerScope(const Caller& caller);

// Lets in only callers whose certificate names one of `allowed` (regardless of case); everyone
// when it is empty. A refusal is logged with the caller's address and names.
class CallerGate {
 public:
  explicit CallerGate(std::vector<std::string> allowed)
      : allowed_(std::make_shared<const std::vector<std::string>>(std::move(allowed))) {}
  bool Admit(const Caller& caller, std::string_view method) const;
  // The names from now on (a reload); a call let in before keeps running.
  void SetAllowed(std::vector<std::string> allowed);
  // Told the address of each caller refused (its connection goes). Set before the first call.
  void OnRefuse(std::function<void(std::string_view address)> f) { on_refuse_ = std::move(f); }

 private:
  std::shared_ptr<const std::vector<std::string>> Allowed() const;
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<std::string>> allowed_;  // guarded by mu_
  std::function<void(std::string_view)> on_refuse_;
};

// The status a refused caller gets.
grpc::Status Refused();

// Counts every call, from its metadata to its end, on the connection it came by (net::Listener).
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewCallCounter(
    net::Listener& listener);

}  // namespace brantix::grpcx
