#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "center/reporter/vm.h"
#include "config/paths.h"
#include "pkg/ctx/context.h"
#include "pkg/ctx/waitgroup.h"
#include "reporter.pb.h"

namespace brantix::reporter {

inline constexpr std::chrono::seconds kProbeTimeout{5};
inline constexpr std::chrono::seconds kReportTimeout{5};

// The collector: every interval it inventories the host and its libvirt domains and reports them.
// Its cache and every pass belong to its one loop task.
class Reporter {
 public:
  // `report_addr` gives the report service address at every pass.
  Reporter(ctx::Context context, config::HostPaths paths, std::function<std::string()> report_addr);
  ~Reporter();

  // Starts the loop: a pass one interval from now and on a fixed schedule after that, ticks
  // missed during a long pass merged into one, until the process context is done. Adds one to
  // `wg` now and takes it off when the loop has ended.
  void StartCollector(std::chrono::steady_clock::duration interval, ctx::WaitGroup& wg);

  // One pass: inventory, report, log; never fails.
  void collector();

  // Brings the cache up to date with the definition directory.
  absl::Status getVMConfigCache();
  const domainsCache& cache() const { return *cache_; }

  // "running" when the domain's run-state file exists, "shutoff" when it does not.
  absl::StatusOr<std::string> getVMState(const std::string& name);
  // The three MAC addresses joined by ",".
  absl::StatusOr<std::string> getVMInterfacesMAC(const Domain& domain);
  // The disk's virtual size in front of its G unit, as qemu-img writes it.
  absl::StatusOr<std::string> getVDBVirtualSize(const std::string& path);

  // Collector-side runner: the process context and 5 s; the output as text or the error.
  absl::StatusOr<std::string> execCmdWithTimeout(const std::string& cmdName,
                                                 const std::vector<std::string>& args);

  // The report of a pass over the current cache (for the pass and its tests).
  ::reporter::AgentReport BuildReport(const std::string& ip, uint64_t mem_total,
                                      uint64_t mem_available);

 private:
  void Loop(std::chrono::steady_clock::duration interval, ctx::WaitGroup* wg);

  ctx::Context ctx_;
  const config::HostPaths paths_;
  const std::function<std::string()> report_addr_;
  std::unique_ptr<domainsCache> cache_;
  std::thread loop_;
};

// The Reporter of the agent: an empty cache, the report address from the configuration.
std::unique_ptr<Reporter> NewReporter(ctx::Context context, config::HostPaths paths);

// The text as an unsigned decimal of at most 4294967295, digits only; anything else gives 0.
uint32_t parseUint32(const std::string& text);

}  // namespace brantix::reporter
