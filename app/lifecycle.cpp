#include "app/lifecycle.h"

#include "pkg/logx/logger.h"

namespace brantix::app {

absl::Status Lifecycle::Start() {
  if (stopped_) return absl::CancelledError("stopped before it started");
  for (const Slot& slot : order_) {
    absl::Status s = slot.component->Start();
    if (s.ok()) {
      started_.push_back(slot);
      continue;
    }
    if (!slot.required) {
      logx::Log().Error("component does not run",
                        {logx::String("component", slot.component->Name()), logx::Error(s)});
      continue;
    }
    refused_ = slot.component;
    Stop();
    return s;
  }
  return absl::OkStatus();
}

void Lifecycle::Stop() {
  stopped_ = true;
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) it->component->Stop();
  started_.clear();
}

std::vector<obs::Component*> Lifecycle::running() const {
  std::vector<obs::Component*> out;
  for (const Slot& s : started_) out.push_back(s.component);
  return out;
}

}  // namespace brantix::app
