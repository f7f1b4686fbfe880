#include "pkg/sdnotify/sdnotify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "pkg/logx/logger.h"

namespace brantix::sdnotify {
namespace {

std::optional<std::chrono::microseconds> WatchdogFromEnv() {
  uint64_t usec = 0;
  // Checks WATCHDOG_PID against this process too; keeps the variables for children to ignore.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) return std::chrono::microseconds(usec);
  return std::nullopt;
}

bool NotifySocketSet() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0';
}

}  // namespace

Notifier::Notifier(Probes probes, sys::Clock* clock, sys::Loop* loop)
    : probes_(std::move(probes)),
      clock_(clock),
      loop_on_(loop),
      enabled_(NotifySocketSet()),
      watchdog_(WatchdogFromEnv()) {}

absl::Status Notifier::Start() {
  if (!enabled_) return absl::OkStatus();
  // Pinged at half the watchdog period; without a watchdog, the status is refreshed now and then.
  auto period = watchdog_ ? std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog_) / 2
                          : std::chrono::milliseconds(30000);
  loop_ = std::make_unique<sys::Periodic>(
      "brantix-notify", period, [this] { Tell(); }, clock_, /*at_start=*/false, loop_on_,
      /*slow=*/true);
  loop_->OnRunFailed([](const absl::Status& why) {
    logx::Log().Warn("systemd was not told this time", {logx::Error(why)});
  });
  return loop_->Start();
}

obs::Health Notifier::health() const { return obs::Health::kServing; }

void Notifier::Send(const std::string& state) {
  if (!enabled_) return;
  last_status_ns_.store(clock_->Now().time_since_epoch().count(), std::memory_order_relaxed);
  sd_notify(0, state.c_str());
}

void Notifier::StatusChanged() {
  if (!enabled_ || stopping_.load()) return;
  const int64_t now = clock_->Now().time_since_epoch().count();
  int64_t last = last_status_ns_.load(std::memory_order_relaxed);
  const int64_t gap = std::chrono::nanoseconds(kStatusGap).count();
  if (last != kNever && now - last < gap) return;
  // One of two passes ending at once sends.
  if (!last_status_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  sd_notify(0, ("STATUS=" + probes_.status()).c_str());
}

void Notifier::Ready() { Send("READY=1\nSTATUS=" + probes_.status()); }

void Notifier::Stopping() {
  stopping_.store(true);
  Send("STOPPING=1\nSTATUS=stopping");
}

void Notifier::Tell() {
  std::string msg = "STATUS=" + probes_.status();
  // A wedged part stops the pings, so that systemd restarts the agent.
  if (watchdog_ && probes_.alive()) msg += "\nWATCHDOG=1";
  Send(msg);
}

void Notifier::Stop() {
  if (loop_) loop_->Stop();
}

}  // namespace brantix::sdnotify
