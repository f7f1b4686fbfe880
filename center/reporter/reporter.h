#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "center/reporter/vm.h"
#include "config/paths.h"
#include "pkg/ctx/context.h"
#include "pkg/ctx/waitgroup.h"
#include "pkg/grpc_pool/grpc_pool.h"
#include "pkg/obs/obs.h"
#include "pkg/tlsx/tlsx.h"
#include "reporter.pb.h"

namespace brantix::reporter {

inline constexpr std::chrono::seconds kProbeTimeout{5};

// What one pass came to: the value the log, the metrics and the health all read.
struct PassOutcome {
  bool delivered = false;  // the report reached the service and was accepted (code 0)
  // When not delivered: the step that failed ("local_ip", "memory", "vm_config", "connect",
  // "report", "code") and its cause.
  std::string failed_step = {};
  std::string error = {};
  std::map<std::string, int> reported_by_state = {};  // domains in the report, by run state
  std::map<std::string, int> left_out = {};  // domains left out, by reason: "memory", "disk_size",
                                             // "macs", "state"
  std::chrono::steady_clock::duration duration = {};
  std::chrono::system_clock::time_point finished = {};
};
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

  // One pass: inventory, report, log; never fails. Its outcome also goes to the pass observer.
  PassOutcome collector();

  // Called with the outcome of every pass of the loop (from the loop's task).
  void SetPassObserver(std::function<void(const PassOutcome&)> observer) {
    pass_observer_ = std::move(observer);
  }
  // Makes the loop show it is alive at least every `period` (it wakes that often between passes
  // and notes the time at each step of a pass). Set before StartCollector.
  void SetHeartbeat(std::chrono::steady_clock::duration period) { heartbeat_ = period; }
  // When the loop last showed it is alive.
  std::chrono::steady_clock::time_point LastHeartbeat() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(alive_.load(std::memory_order_relaxed)));
  }
  // Hears of every qemu-img run. Set before StartCollector.
  void SetObserver(obs::Observer& observer) { observer_ = &observer; }
  // Reports go over TLS with these credentials, on connections of the reporter's own pool.
  // Set before StartCollector.
  void SetTls(std::shared_ptr<tlsx::ClientTls> tls) { tls_ = std::move(tls); }
  // Run at the start of every pass of the loop: for tests that need a pass to hang.
  void SetPassHook(std::function<void()> hook) { pass_hook_ = std::move(hook); }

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
                                      uint64_t mem_available, PassOutcome* outcome = nullptr);

 private:
  void Loop(std::chrono::steady_clock::duration interval, ctx::WaitGroup* wg);
  PassOutcome Pass();
  // A connection to the report service for this pass.
  absl::StatusOr<grpc_pool::PooledConn> Connection();
  void Touch() {
    alive_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                 std::memory_order_relaxed);
  }

  ctx::Context ctx_;
  const config::HostPaths paths_;
  const std::function<std::string()> report_addr_;
  std::unique_ptr<domainsCache> cache_;
  std::function<void(const PassOutcome&)> pass_observer_;
  std::function<void()> pass_hook_;
  obs::Observer* observer_ = &obs::NoObserver();
  std::shared_ptr<tlsx::ClientTls> tls_;
  // With TLS: the pool of the address reports last went to, made with these files.
  std::string tls_pool_address_;
  std::shared_ptr<const tlsx::Material> tls_pool_material_;
  std::unique_ptr<grpc_pool::Pool> tls_pool_;
  std::chrono::steady_clock::duration heartbeat_{};
  std::atomic<int64_t> alive_{0};
  std::thread loop_;
};

// The collector as a part of the agent: its loop, and its health from the pass outcomes. It is
// SERVING until three passes in a row have failed to deliver their report, or the last delivered
// report is older than three intervals; NOT_SERVING then, until the next delivered report.
class Collector : public obs::Part {
 public:
  Collector(std::unique_ptr<Reporter> reporter, std::chrono::steady_clock::duration interval);
  ~Collector() override;

  std::string_view Name() const override { return "collector"; }
  absl::Status Start() override;
  obs::Health health() const override;
  // Waits for the loop to end; the process context must have been cancelled.
  void Stop() override;

  Reporter& reporter() { return *reporter_; }
  // Called with each pass's outcome after the collector has taken it into account.
  void OnPass(std::function<void(const PassOutcome&)> f) { on_pass_ = std::move(f); }
  // The last outcome, if any pass has run.
  std::optional<PassOutcome> Last() const;

 private:
  void Took(const PassOutcome& outcome);

  std::unique_ptr<Reporter> reporter_;
  const std::chrono::steady_clock::duration interval_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  ctx::WaitGroup wg_;
  std::function<void(const PassOutcome&)> on_pass_;
  mutable std::mutex mu_;
  bool running_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<PassOutcome> last_ ABSL_GUARDED_BY(mu_);
  int failed_in_a_row_ ABSL_GUARDED_BY(mu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> delivered_at_ ABSL_GUARDED_BY(mu_);
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

// The Reporter of the agent: an empty cache, the report service at `report_addr`.
std::unique_ptr<Reporter> NewReporter(ctx::Context context, config::HostPaths paths,
                                      std::string report_addr);

// The text as an unsigned decimal of at most 4294967295, digits only; anything else gives 0.
uint32_t parseUint32(const std::string& text);

}  // namespace brantix::reporter
