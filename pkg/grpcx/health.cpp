#include "pkg/grpcx/health.h"

#include <chrono>

namespace brantix::grpcx {

using grpc::health::v1::HealthCheckResponse;

void HealthService::SetServing(const std::string& service, bool serving) {
  std::lock_guard lock(mu_);
  if (shutdown_) return;
  serving_[service] = serving;
  changed_.notify_all();
}

void HealthService::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  for (auto& [name, serving] : serving_) serving = false;
  changed_.notify_all();
}

HealthService::Status HealthService::Get(const std::string& service) {
  auto it = serving_.find(service);
  if (it == serving_.end()) return HealthCheckResponse::SERVICE_UNKNOWN;
  return it->second ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
}

grpc::Status HealthService::Check(grpc::ServerContext*,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  HealthCheckResponse* response) {
  std::lock_guard lock(mu_);
  Status status = Get(request->service());
  if (status == HealthCheckResponse::SERVICE_UNKNOWN) {
    return {grpc::StatusCode::NOT_FOUND, "unknown service"};
  }
  response->set_status(status);
  return grpc::Status::OK;
}

grpc::Status HealthService::Watch(grpc::ServerContext* context,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::ServerWriter<HealthCheckResponse>* writer) {
  std::unique_lock lock(mu_);
  for (;;) {
    Status status = Get(request->service());
    bool last = shutdown_;
    lock.unlock();
    HealthCheckResponse resp;
    resp.set_status(status);
    if (!writer->Write(resp) || last) return grpc::Status::OK;
    lock.lock();
    // A watcher that went away is noticed within a short while.
    while (!shutdown_ && Get(request->service()) == status && !context->IsCancelled()) {
      changed_.wait_for(lock, std::chrono::milliseconds(200));
    }
    if (context->IsCancelled()) return grpc::Status::CANCELLED;
  }
}

}  // namespace brantix::grpcx
