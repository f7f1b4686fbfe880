#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/obs/obs.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/periodic.h"

namespace brantix::sdnotify {

// Tells systemd how the agent is (sd_notify): READY=1 once it serves, STOPPING=1 when it stops,
// a one-line STATUS=, and, when the unit has a watchdog (WATCHDOG_USEC), WATCHDOG=1 at half that
// period, only while `alive` says the agent works. Without NOTIFY_SOCKET everything is a no-op
// and no task runs.
class Notifier : public obs::Component {
 public:
  struct Probes {
    std::function<bool()> alive = [] { return true; };
    std::function<std::string()> status = [] { return std::string(); };
  };
  // Given a `loop`, its timer starts each telling, which runs on a thread only while it lasts
  // (the liveness probe may wait); none: a thread of its own.
  explicit Notifier(Probes probes, sys::Clock* clock = &sys::RealClock(),
                    sys::Loop* loop = nullptr);
  ~Notifier() override { Stop(); }

  std::string_view Name() const override { return "systemd notifier"; }
  absl::Status Start() override;
  obs::Health health() const override;
  void Stop() override;

  void Ready();
  void Stopping();
  // The status has changed (a pass ended): STATUS= now, unless one went out less than
  // kStatusGap ago (the periodic one then tells it), or the stop was told.
  static constexpr std::chrono::seconds kStatusGap{1};
  void StatusChanged();

  // The watchdog period the unit asks for, if any (known from construction on).
  std::optional<std::chrono::microseconds> Watchdog() const { return watchdog_; }

 private:
  // The status, and a ping when the agent works and the unit has a watchdog.
  void Tell();
  void Send(const std::string& state);

  const Probes probes_;
  sys::Clock* const clock_;
  sys::Loop* const loop_on_;
  const bool enabled_;
  const std::optional<std::chrono::microseconds> watchdog_;
  std::unique_ptr<sys::Periodic> loop_;
  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<int64_t> last_status_ns_{kNever};  // clock_'s time of the last STATUS= sent
  std::atomic<bool> stopping_{false};            // the stop was told: no other status follows it
};

}  // namespace brantix::sdnotify
