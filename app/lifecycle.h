#pragma once

#include <vector>

#include "absl/status/status.h"
#include "pkg/obs/obs.h"

namespace brantix::app {

// The order in which the agent's components run: started one after another, stopped in the
// reverse order of their starts. A required component that cannot start ends the start: what
// started before it is stopped again (in reverse) and its error returned. An optional one that
// cannot start is logged ("component does not run") and left out. Stop is idempotent; a
// lifecycle stopped before its start starts nothing.
class Lifecycle {
 public:
  void Add(obs::Component* component, bool required) { order_.push_back({component, required}); }

  absl::Status Start();
  void Stop();

  // What runs now, in the order it started.
  std::vector<obs::Component*> running() const;
  // The required component whose refusal ended the start, or null.
  obs::Component* refused() const { return refused_; }

 private:
  struct Slot {
    obs::Component* component;
    bool required;
  };
  std::vector<Slot> order_;
  std::vector<Slot> started_;
  bool stopped_ = false;
  obs::Component* refused_ = nullptr;
};

}  // namespace brantix::app
