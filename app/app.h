#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "center/control/control.h"
#include "center/reporter/reporter.h"
#include "config/config.h"
#include "config/paths.h"
#include "pkg/ctx/context.h"
#include "pkg/grpcx/grpcx.h"
#include "pkg/metrics/metrics.h"
#include "pkg/sdnotify/sdnotify.h"
#include "pkg/tlsx/tlsx.h"

namespace brantix::app {

// The application: the process context, the configuration and the parts it runs: the control
// server (with the health service), the collector, the metrics endpoint when configured, and the
// systemd notifier. It keeps the health statuses and the metrics fed from the parts' outcomes.
class App {
 public:
  App(ctx::Context context, const config::Config& cfg, config::HostPaths paths);
  ~App();

  // Starts the parts in order and returns the cleanup action once the control server listens:
  // health NOT_SERVING and STOPPING=1, cancel the process context, stop the control server
  // gracefully, wait for the collector loop, then stop the rest. A part that cannot start ends
  // the start with its error, the parts started before it stopped again.
  absl::StatusOr<std::function<void()>> Start();

  // Cancels the control calls still in progress (a second stop signal): their programs are
  // killed and the callers get CANCELLED, so that the graceful stop ends soon.
  void CancelCalls() {
    if (control_) control_->CancelCalls();
  }

  // For tests: run at the start of every collector pass (set before Start).
  void SetPassHook(std::function<void()> hook) { pass_hook_ = std::move(hook); }
  // For tests: the parts, once started.
  reporter::Collector* collector() { return collector_.get(); }
  grpcx::ControlServer* control() { return control_.get(); }
  metrics::Metrics* metrics() { return metrics_.get(); }

 private:
  void OnPass(const reporter::PassOutcome& outcome);
  // Sets the health of the collector and of the whole agent from the parts.
  void UpdateHealth();
  void HealthLoop();
  bool Alive();
  std::string Status();
  void Cleanup();
  // Opens the configured TLS files and makes the credentials of both channels.
  absl::Status SetUpTls(reporter::Reporter& reporter);

  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  const config::Config& cfg_;
  const config::HostPaths paths_;
  const std::chrono::seconds interval_;
  std::function<void()> pass_hook_;

  std::unique_ptr<metrics::Metrics> metrics_;  // also the observer the parts report to
  std::unique_ptr<control::Handlers> handlers_;
  // TLS of the control port and of the reports, when configured (they outlive the parts).
  std::shared_ptr<tlsx::Source> server_tls_source_, client_tls_source_;
  std::unique_ptr<tlsx::ServerTls> server_tls_;
  std::unique_ptr<grpcx::ControlServer> control_;
  std::unique_ptr<reporter::Collector> collector_;
  std::unique_ptr<metrics::Endpoint> endpoint_;
  std::unique_ptr<sdnotify::Notifier> notifier_;
  std::unique_ptr<tlsx::Watcher> tls_watcher_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread health_;
};

// Builds the App: a cancellable process context and the process-wide configuration.
std::unique_ptr<App> NewApp();

}  // namespace brantix::app
