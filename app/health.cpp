#include "app/health.h"

namespace brantix::app {

absl::Status HealthPublisher::Start() {
  Publish();
  loop_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, period_, [this] { return stopping_; })) {
      lock.unlock();
      Publish();
      lock.lock();
    }
  });
  return absl::OkStatus();
}

void HealthPublisher::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void HealthPublisher::Publish() {
  bool control = control_.health() == obs::Health::kServing;
  bool collector = collector_.health() == obs::Health::kServing;
  control_.SetServing(grpcx::kCollectorService, collector);
  control_.SetServing("", control && collector);
}

}  // namespace brantix::app
