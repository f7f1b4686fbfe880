#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "agent.pb.h"
#include "app/drain.h"
#include "app/guest_info.h"
#include "app/health.h"
#include "app/health_checks.h"
#include "app/lifecycle.h"
#include "app/reload.h"
#include "center/control/control.h"
#include "center/reporter/collector.h"
#include "center/reporter/watch.h"
#include "config/config.h"
#include "pkg/cmd_client/cmd_client.h"
#include "pkg/ctx/context.h"
#include "pkg/grpcx/grpcx.h"
#include "pkg/metrics/metrics.h"
#include "pkg/sdnotify/sdnotify.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/loop.h"
#include "pkg/sys/run_id.h"
#include "pkg/tlsx/tlsx.h"

namespace brantix::app {

// What the agent reads of the host, for tests to replace.
struct Environment {
  control::Paths control;
  reporter::Paths reporter;
  sys::Clock* clock = &sys::RealClock();
  // The loop of the main thread, for the quick work of components that has no thread of its
  // own; none: each keeps a thread.
  sys::Loop* loop = nullptr;
};

// What the reporter takes from the configuration (and may take again at a reload).
reporter::Reporter::Settings ReporterSettings(const config::Config& cfg,
                                              std::shared_ptr<tlsx::ClientTls> tls,
                                              bool metrics_served);

// Where the report's host address comes from, in words (for -t and the start entry).
std::string AddressSource(const config::ReporterSection& reporter, const reporter::Paths& paths);

// What an operator does about a refused start: the key and file behind the refusal of
// `component` (see App::refused) and the remedy, or empty when there is nothing to add.
std::string StartHint(std::string_view component, const absl::Status& refusal,
                      const config::Config& cfg, const config::Origins& origins);

// The control port's host, parsed when the configuration was checked (a configuration whose host
// does not parse is refused before it gets here).
sys::Host ListenHost(const config::GrpcSection& grpc);

// The application: the components the configuration asks for, built from it, started in order
// and stopped in the reverse order (Lifecycle). Components: the systemd notifier, the control
// server (with the health service), the host watch, the collector, the metrics endpoint (when
// configured), the certificate watcher and the health publisher. It keeps the health statuses
// and the metrics fed from the components' outcomes.
class App {
 public:
  // Builds every component; nothing runs yet. `config_files` name the configuration in the log.
  App(const config::Config& cfg, std::vector<std::string> config_files, Environment env = {});
  // Stops what Start started.
  ~App();

  // Starts the components in order and sends READY=1 once all run. A required component that
  // cannot start ends the start with its error, the ones started before it stopped again (in
  // reverse order); an optional one that cannot start is logged and left out.
  absl::Status Start();
  // The name of the component whose refusal ended Start ("control server", "metrics
  // endpoint"), or empty.
  std::string_view refused() const {
    return lifecycle_.refused() ? lifecycle_.refused()->Name() : std::string_view();
  }
  // Tells everyone watching that the agent goes (health NOT_SERVING, STOPPING=1), then stops the
  // started components in reverse order: the control server drains its calls, the collector
  // ends its pass. Idempotent.
  void Stop();
  // Cancels the control calls still in progress (a second stop signal): their programs are
  // killed and the callers get CANCELLED, so that the stop ends soon.
  void CancelCalls() { control_->CancelCalls(); }
  // Reads the configuration at `path` again (SIGHUP) with the checks of the start, and applies
  // what may change while the agent runs; a configuration that fails them changes nothing. What
  // only a start can change is named in a warning. Returns whether it was taken. One at a time;
  // calls and passes in progress keep what they started with.
  bool Reload(const std::string& path);
  // What brantix.v1.Agent/Status answers.
  void FillStatus(const brantix::v1::StatusRequest& request, brantix::v1::StatusResponse* out);

  // For tests: run at the start of every collector pass (set before Start).
  void SetPassHook(std::function<void()> hook) { collector_->SetPassHook(std::move(hook)); }
  // For tests: the components.
  reporter::Collector* collector() { return collector_.get(); }
  grpcx::ControlServer* control() { return control_.get(); }
  metrics::Metrics* metrics() { return metrics_.get(); }

 private:
  void OnPass(const reporter::PassOutcome& outcome);
  // The stop's first stage: health NOT_SERVING everywhere, STOPPING=1, no new work.
  void Stopping();
  // brantix.v1.Agent/SetDrain: the operator's drain, kept; the health and the log say so.
  absl::StatusOr<brantix::v1::Drain> SetDrain(const brantix::v1::SetDrainRequest& request);
  // "brantix.placement" as the drain says.
  void PublishPlacement();
  // "brantix.libvirt" (with [Health] check_libvirt) as the checks last said, or as `unwell` says
  // now ("": well).
  void PublishLibvirt(const std::string* unwell);
  // A "drain" event of the drain now in force.
  void TellDrain();
  // What Status says of the host's capacity and health.
  void FillHost(brantix::v1::Host* host);
  // The values a scrape reads from the components.
  void AddLiveMetrics();
  bool Alive();
  std::string Status();
  // Opens the configured TLS files: the control port's credentials, the report channel's.
  absl::Status SetUpTls();
  // Where scripts come from, as the last configuration said.
  struct Download {
    std::string url;
    std::shared_ptr<tlsx::Source> tls;
  };
  std::shared_ptr<const Download> download() const;
  // Applies `next` (checked) over the running configuration; false with `error` when a TLS file
  // that passed the check a moment ago no longer opens (nothing has changed then).
  bool Apply(const config::Loaded& next, const std::vector<Change>& changes, std::string* error);

  const config::Config cfg_;     // as the agent started
  const sys::Host listen_host_;  // its [Grpc] host, parsed once
  uint64_t reserved_tasks_ = 0;  // tasks kept for what is not a call (ReservedTasks)
  const std::vector<std::string> config_files_;
  const Environment env_;
  ctx::CtxPtr process_;  // the collector's parent; ends when the App stops
  ctx::CancelFunc cancel_process_;
  absl::Status setup_;  // what building the components could not do

  std::unique_ptr<reporter::HostWatch> host_watch_;
  std::unique_ptr<metrics::Metrics> metrics_;  // also the observer the components report to
  // Control calls start programs and downloads through `new_work_`, closed at the stop; the
  // collector's programs end with its own context.
  sys::StartGate new_work_;
  std::unique_ptr<cmd_client::ProcessRunner> runner_, collector_runner_;
  std::unique_ptr<control::Signatures> signatures_;  // outlives the handlers that use it
  std::unique_ptr<HealthChecks> checks_;             // with a [Health] table
  std::unique_ptr<grpcx::AuditTrail> audit_;         // with [Audit] file; outlives the server
  std::unique_ptr<GuestInfoAsker> guest_info_;       // outlives the server
  std::unique_ptr<control::Handlers> handlers_;
  // TLS of the control port, of the reports and of the script downloads, when configured (they
  // outlive the components).
  std::shared_ptr<tlsx::Source> server_tls_source_, client_tls_source_, download_tls_source_;
  std::unique_ptr<tlsx::ServerTls> server_tls_;
  std::shared_ptr<tlsx::ClientTls> client_tls_;
  std::unique_ptr<sdnotify::Notifier> notifier_;
  // Which uuid a domain's name stands for, from the collector's passes, for control calls that
  // name a domain: before the server and the collector, so it outlives both.
  reporter::DomainIndex domain_index_;
  DrainState drain_;
  grpcx::EventLog events_{sys::RunId()};  // outlives the server
  std::unique_ptr<grpcx::ControlServer> control_;
  std::unique_ptr<reporter::Collector> collector_;
  std::unique_ptr<metrics::Endpoint> endpoint_;
  std::unique_ptr<tlsx::Watcher> tls_watcher_;
  std::unique_ptr<HealthPublisher> health_;

  Lifecycle lifecycle_;
  bool stopped_ = false;

  const std::chrono::system_clock::time_point started_at_ = sys::WallNow();
  std::mutex reload_mu_;  // one reload at a time
  // What a reload changes, and what the status reads of it.
  mutable std::mutex mu_;
  config::Config running_;                    // guarded by mu_
  std::vector<std::string> running_files_;    // guarded by mu_
  std::shared_ptr<const Download> download_;  // guarded by mu_
  brantix::v1::Reload last_reload_;           // guarded by mu_
  // The last delivered report: its bytes, when, and its domains by state.
  std::shared_ptr<const std::string> last_report_;        // guarded by mu_
  std::chrono::system_clock::time_point last_report_at_;  // guarded by mu_
  std::map<std::string, int> last_report_states_;         // guarded by mu_
  std::unique_ptr<reporter::HostWatch> late_watch_;       // a watch a reload asked for (on_change)
  std::mutex libvirt_mu_;
  std::string libvirt_unwell_;  // guarded by libvirt_mu_; why libvirt is unwell, "" when well
  std::atomic<bool> per_domain_{false};
  std::atomic<int64_t> max_domains_{0};
  std::atomic<bool> reload_ok_{true};
  std::atomic<double> reload_ok_at_{0};
};

}  // namespace brantix::app
