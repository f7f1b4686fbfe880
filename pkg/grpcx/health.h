#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "absl/base/thread_annotations.h"
#include "health.grpc.pb.h"

namespace brantix::grpcx {

// The standard health service (grpc.health.v1.Health, Check and Watch). Unlike gRPC's built-in
// one, its Watch streams end when the server stops (after telling NOT_SERVING), so that a
// graceful stop waits only for the calls that do work.
class HealthService final : public grpc::health::v1::Health::Service {
 public:
  // Sets the status of `service` ("" is the whole server); ignored after Shutdown.
  void SetServing(const std::string& service, bool serving);
  // Every status NOT_SERVING for good, and every Watch ends.
  void Shutdown();

  grpc::Status Check(grpc::ServerContext* context,
                     const grpc::health::v1::HealthCheckRequest* request,
                     grpc::health::v1::HealthCheckResponse* response) override;
  grpc::Status Watch(grpc::ServerContext* context,
                     const grpc::health::v1::HealthCheckRequest* request,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;

 private:
  using Status = grpc::health::v1::HealthCheckResponse::ServingStatus;
  Status Get(const std::string& service) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, bool> serving_ ABSL_GUARDED_BY(mu_);
  bool shutdown_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace brantix::grpcx
