#pragma once

#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "app/drain.h"
#include "pkg/cmd_client/cmd_client.h"
#include "pkg/ctx/context.h"
#include "pkg/obs/obs.h"
#include "pkg/sys/periodic.h"

namespace brantix::app {

// The host's own health, looked at every `period`: the executables of a folder (run one after
// another in name order, without a shell, each under kCheckTimeout, through the runner) and the
// free share of the image pool's file system. A check that exits 0 is healthy; 1 is unhealthy,
// its first line of standard output the reason; anything else (another status, a signal, the
// deadline) means it could not tell: logged once per change, counted, and its last verdict
// stands. While anything is unhealthy the host drains with source "health"; when all is well
// again that drain ends (an operator's drain is another matter: see DrainState).
class HealthChecks : public obs::Component {
 public:
  static constexpr std::chrono::seconds kCheckTimeout{10};

  struct Options {
    std::string folder;  // "": no checks of its own
    std::chrono::seconds period{60};
    std::string pool = "/opt/data";  // the images' folder
    int min_free_pool_percent = 0;   // 0: the pool's share is not looked at
  };
  HealthChecks(Options options, cmd_client::Runner& runner, DrainState& drain,
               std::function<void()> changed, obs::Observer& observer);
  ~HealthChecks() override { Stop(); }

  std::string_view Name() const override { return "health checks"; }
  absl::Status Start() override;
  obs::Health health() const override { return obs::Health::kServing; }
  void Stop() override;

  // Looks once, now (the thread does so at its start and every period).
  void RunOnce();

  // The pool's file system as last looked at (zeros before).
  uint64_t pool_free_bytes() const { return pool_free_.load(std::memory_order_relaxed); }
  uint64_t pool_total_bytes() const { return pool_total_.load(std::memory_order_relaxed); }

 private:
  const Options opts_;
  cmd_client::Runner& runner_;
  DrainState& drain_;
  const std::function<void()> changed_;
  obs::Observer& observer_;
  // Only the loop (or a caller of RunOnce while it does not run) touches these.
  std::map<std::string, std::string> unhealthy_;    // check -> reason, as each last told
  std::map<std::string, std::string> cannot_tell_;  // check -> why, as last logged
  std::atomic<uint64_t> pool_free_{0}, pool_total_{0};

  ctx::CtxPtr ctx_;  // the checks' runs; cancelled by Stop
  std::function<void()> cancel_;
  sys::Periodic loop_;
};

}  // namespace brantix::app
