/*
 * Runs components in the order they were added and keeps those that started in started_, which is
 * what a stop walks backwards. Start and StopAll call the components without holding mu_;
 * StartLate holds it throughout, so a component started that way must not call back into the
 * lifecycle from its Start.
 */
#include "app/lifecycle.h"

#include "pkg/logx/logger.h"

namespace brantix::app {

absl::Status Lifecycle::Start() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return absl::CancelledError("stopped before it started");
  }
  for (const Slot& slot : order_) {
    absl::Status s = slot.component->Start();
    if (s.ok()) {
      std::lock_guard lock(mu_);
      started_.push_back(slot);
      continue;
    }
    if (!slot.required) {
      logx::Log().Error("component does not run",
                        {logx::String("component", slot.component->Name()), logx::Error(s)});
      continue;
    }
    refused_ = slot.component;
    StopAll(/*stage=*/false);  // a start that failed tells no one it stops
    return s;
  }
  return absl::OkStatus();
}

absl::Status Lifecycle::StartLate(obs::Component* component) {
  std::lock_guard lock(mu_);  // held through the start: a stop waits for it
  if (stopped_) return absl::CancelledError("the agent is stopping");
  if (absl::Status s = component->Start(); !s.ok()) return s;
  started_.push_back({component, false});
  return absl::OkStatus();
}

void Lifecycle::Stop() { StopAll(/*stage=*/true); }

void Lifecycle::StopAll(bool stage) {
  std::vector<Slot> started;
  {
    std::lock_guard lock(mu_);
    // A stop that finds components recorded since an earlier one still goes on to stop them.
    if (stopped_ && started_.empty()) return;
    stopped_ = true;
    // Taking the whole list under the lock means that each started slot is stopped by one caller
    // only.
    started.swap(started_);
  }
  if (stage && !started.empty() && stopping_) stopping_();
  for (auto it = started.rbegin(); it != started.rend(); ++it) it->component->Stop();
}

std::vector<obs::Component*> Lifecycle::running() const {
  std::lock_guard lock(mu_);
  std::vector<obs::Component*> out;
  for (const Slot& s : started_) out.push_back(s.component);
  return out;
}

}  // namespace brantix::app
