/*
 * Derives the served health statuses from the control server and the collector, publishing once
 * before the loop starts so that the first statuses do not wait for it.
 */
#include "app/health.h"

namespace brantix::app {

absl::Status HealthPublisher::Start() {
  Publish();
  return loop_.Start();
}

void HealthPublisher::Stop() { loop_.Stop(); }

void HealthPublisher::Publish() {
  bool control = control_.health() == obs::Health::kServing;
  bool collector = collector_.health() == obs::Health::kServing;
  control_.SetServing(grpcx::kCollectorService, collector);
  // The empty name stands for the whole server in gRPC health checking.
  control_.SetServing("", control && collector);
}

}  // namespace brantix::app
