#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "absl/status/status.h"
#include "pkg/ctx/context.h"

namespace brantix::reporter {

// Work on the host's file systems that may never return (a mount whose server has gone: a
// `stat` or a `read` that waits in the kernel), run on a thread of its own and waited for at
// most a while. Work that does not end in time is left behind on its thread and counted as
// stuck; while `max_stuck` are left behind, nothing more is tried. The thread ends when its work
// returns, if ever.
class BoundedWork {
 public:
  explicit BoundedWork(int max_stuck = 1) : max_stuck_(max_stuck) {}

  // Runs `work` and waits until it has ended, `limit` has passed (on the context's clock) or
  // `ctx` has ended. `work` must own what it touches: it may outlive this call. OK once it has
  // ended; else DEADLINE_EXCEEDED "WHAT took longer than N s", UNAVAILABLE "WHAT is still stuck"
  // (tried not at all), RESOURCE_EXHAUSTED when no thread could be made, or the context's error.
  absl::Status Run(const ctx::CtxPtr& ctx, std::string_view what, std::chrono::milliseconds limit,
                   std::function<void()> work);

  // Work left behind that has not returned yet.
  int stuck() const { return stuck_->load(); }

 private:
  const int max_stuck_;
  const std::shared_ptr<std::atomic<int>> stuck_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace brantix::reporter
