#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "absl/status/status.h"
#include "pkg/obs/obs.h"

namespace brantix::app {

// The order in which the agent's components run: started one after another, stopped in the
// reverse order of their starts. A required component that cannot start ends the start: what
// started before it is stopped again (in reverse) and its error returned. An optional one that
// cannot start is logged ("component does not run") and left out. Stop is idempotent; a
// lifecycle stopped before its start starts nothing.
//
// The stop has two stages: the stopping stage (what `OnStopping` was given: everyone watching
// learns that the agent goes, no new work is taken), then the components in reverse. A
// component started later (StartLate, by a reload) joins the order as the last one started.
class Lifecycle {
 public:
  void Add(obs::Component* component, bool required) { order_.push_back({component, required}); }
  // What the stop does first, before any component stops (only when something runs).
  void OnStopping(std::function<void()> stage) { stopping_ = std::move(stage); }

  absl::Status Start();
  // Starts `component` now, to stop first; an error when it cannot start or the lifecycle has
  // stopped (then it does not start).
  absl::Status StartLate(obs::Component* component);
  void Stop();

  // What runs now, in the order it started.
  std::vector<obs::Component*> running() const;
  // The required component whose refusal ended the start, or null.
  obs::Component* refused() const { return refused_; }

 private:
  // Stops what runs, in reverse, after the stopping stage when `stage`.
  void StopAll(bool stage);
  struct Slot {
    obs::Component* component;
    bool required;
  };
  std::vector<Slot> order_;
  std::function<void()> stopping_;
  mutable std::mutex mu_;      // StartLate may come from a thread of its own
  std::vector<Slot> started_;  // guarded by mu_
  bool stopped_ = false;       // guarded by mu_
  obs::Component* refused_ = nullptr;
};

}  // namespace brantix::app
