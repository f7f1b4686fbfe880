#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/drain.h"
#include "center/reporter/disk_size.h"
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
//
// With `check_libvirt`, libvirt's daemon is asked too (`virsh version`, under kCheckTimeout):
// after two failures in a row it is told unwell (`libvirt_changed`), and well again at the next
// answer. That drains nothing: VMs already placed may still be run.
class HealthChecks : public obs::Component {
 public:
  static constexpr std::chrono::seconds kCheckTimeout{10};

  struct Options {
    std::string folder;  // "": no checks of its own
    std::chrono::seconds period{60};
    std::string pool = "/opt/data";  // the images' folder
    int min_free_pool_percent = 0;   // 0: the pool's share is not looked at
    // How the pool's file system is queried (a query that does not return is left behind).
    reporter::DiskReader::ReadFn pool_read = nullptr;  // none: statvfs
    bool check_libvirt = false;
    std::string virsh = "/usr/bin/virsh";
    // Told when libvirt turns well ("") or unwell (why), on the checks' thread.
    std::function<void(const std::string& unwell)> libvirt_changed = nullptr;
    sys::Clock* clock = &sys::RealClock();
    // The loop whose timer starts each round of checks (on a thread only while they run);
    // none: a thread of their own.
    sys::Loop* loop = nullptr;
  };
  // How libvirt's daemon last answered.
  struct LibvirtAnswer {
    bool answered = false;
    double seconds = 0;
    std::string error;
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

  // libvirt's last answer (none before the first, or without check_libvirt).
  std::optional<LibvirtAnswer> libvirt() const;

 private:
  const Options opts_;
  cmd_client::Runner& runner_;
  DrainState& drain_;
  const std::function<void()> changed_;
  obs::Observer& observer_;
  // Only the loop (or a caller of RunOnce while it does not run) touches these.
  std::map<std::string, std::string> unhealthy_;    // check -> reason, as each last told
  std::map<std::string, std::string> cannot_tell_;  // check -> why, as last logged
  reporter::DiskReader pool_reader_;
  int libvirt_failures_ = 0;  // in a row
  mutable std::mutex libvirt_mu_;
  std::optional<LibvirtAnswer> libvirt_;  // guarded by libvirt_mu_

  void CheckLibvirt();

  ctx::CtxPtr ctx_;  // the checks' runs; cancelled by Stop
  std::function<void()> cancel_;
  sys::Periodic loop_;
};

}  // namespace brantix::app
