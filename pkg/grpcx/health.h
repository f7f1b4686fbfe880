#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "health.grpc.pb.h"
#include "pkg/grpcx/caller.h"

namespace brantix::grpcx {

// The standard health service (grpc.health.v1.Health, Check and Watch) on gRPC's callback API: a
// Watch costs no thread and no timer while it waits; a status change is written to the watchers
// of that service at once. Unlike gRPC's built-in one, its Watch streams end when the server
// stops (after telling NOT_SERVING), so that a graceful stop waits only for the calls that work.
class HealthService final : public grpc::health::v1::Health::CallbackService {
 public:
  // Callers `gate` refuses are answered PERMISSION_DENIED.
  explicit HealthService(const CallerGate& gate) : gate_(gate) {}
  HealthService(const HealthService&) = delete;
  HealthService& operator=(const HealthService&) = delete;

  // Sets the status of `service` ("" is the whole server); ignored after Shutdown.
  void SetServing(const std::string& service, bool serving);
  // Every status NOT_SERVING for good, and every Watch ends once it has said so.
  void Shutdown();

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::health::v1::HealthCheckResponse* response) override;
  grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* context,
      const grpc::health::v1::HealthCheckRequest* request) override;

  // Watch streams open now (for tests and benchmarks).
  int watchers();

 private:
  class Watcher;
  using Status = grpc::health::v1::HealthCheckResponse::ServingStatus;
  // Called with mu_ held.
  Status Get(const std::string& service);

  const CallerGate& gate_;
  std::mutex mu_;
  std::map<std::string, bool> serving_;  // guarded by mu_
  std::set<Watcher*> watchers_;          // guarded by mu_
  bool shutdown_ = false;                // guarded by mu_
};

}  // namespace brantix::grpcx
