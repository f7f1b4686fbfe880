#pragma once

#include <chrono>

#include "center/reporter/collector.h"
#include "pkg/grpcx/grpcx.h"
#include "pkg/obs/obs.h"
#include "pkg/sys/periodic.h"

namespace brantix::app {

// Publishes the collector's health and the whole agent's on the control server's health
// service: at once when asked (after each pass), and now and then besides, since the
// time-based part of the collector's health (no delivered report for three intervals) needs no
// pass to change.
class HealthPublisher : public obs::Component {
 public:
  HealthPublisher(grpcx::ControlServer& control, reporter::Collector& collector,
                  std::chrono::steady_clock::duration period, sys::Loop* loop = nullptr)
      : control_(control),
        collector_(collector),
        loop_(
            "brantix-health", period, [this] { Publish(); }, &sys::RealClock(),
            /*at_start=*/false, loop) {}
  ~HealthPublisher() override { Stop(); }

  std::string_view Name() const override { return "health publisher"; }
  absl::Status Start() override;
  obs::Health health() const override { return obs::Health::kServing; }
  void Stop() override;

  // Sets the statuses from the components now.
  void Publish();

 private:
  grpcx::ControlServer& control_;
  reporter::Collector& collector_;
  sys::Periodic loop_;
};

}  // namespace brantix::app
