// The App's placement: the operator's drain, kept across restarts, told as an event and as the
// placement service's health.
#include "app/app.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/clock.h"

namespace brantix::app {

absl::StatusOr<brantix::v1::Drain> App::SetDrain(const brantix::v1::SetDrainRequest& request) {
  absl::StatusOr<brantix::v1::Drain> now = drain_.Set(
      request.on(), request.reason(), std::chrono::system_clock::to_time_t(sys::WallNow()));
  if (!now.ok()) {
    logx::Log().Error("the drain cannot be kept; nothing changed", {logx::Error(now.status())});
    return now;
  }
  logx::Log().Info(now->on() ? "drain on: no new VM is placed here" : "drain off",
                   {logx::String("reason", now->reason()), logx::String("source", "operator")});
  TellDrain();
  PublishPlacement();
  return now;
}

void App::PublishPlacement() {
  control_->SetServing(grpcx::kPlacementService, drain_.Refusal().empty());
}

void App::TellDrain() {
  const brantix::v1::Drain d = drain_.Now();
  brantix::v1::Event e;
  e.set_kind("drain");
  e.set_state(d.on() ? "on" : "off");
  e.set_reason(d.reason());
  e.set_detail(d.source());
  events_.Publish(std::move(e));
}

}  // namespace brantix::app
