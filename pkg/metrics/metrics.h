#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "pkg/metrics/live.h"
#include "pkg/obs/obs.h"
#include "prometheus/counter.h"
#include "prometheus/exposer.h"
#include "prometheus/family.h"
#include "prometheus/gauge.h"
#include "prometheus/histogram.h"
#include "prometheus/registry.h"

namespace brantix::metrics {

// The agent's metrics, in a registry of their own, fed by the parts through obs::Observer and by
// the App with each collector pass. Safe for concurrent use.
class Metrics : public obs::Observer {
 public:
  Metrics(const std::string& version, const std::string& commit);

  void ControlCall(std::string_view method, std::string_view code, double seconds) override;
  void ProgramStarted(std::string_view kind) override;
  void ProgramEnded(std::string_view kind, std::string_view outcome) override;
  void ScriptDownload(std::string_view outcome) override;
  void ScriptSignature(std::string_view outcome) override;
  void HealthCheckFailed(std::string_view check) override;
  void TraceParentIgnored() override;

  // One collector pass: "reported" or the step that failed; the domains it reported by state
  // and left out by reason; when delivered, the time of the report (seconds since the epoch).
  void CollectorPass(std::string_view outcome, double seconds,
                     const std::map<std::string, int>& reported_by_state,
                     const std::map<std::string, int>& left_out, double delivered_at);

  // What started a collector pass ("start", "interval", "change", "retry"), and for a delivered
  // pass that covered a change, the seconds from the change being seen to the delivery.
  void PassTrigger(std::string_view trigger, std::optional<double> change_to_delivery);

  // When the certificate in use on `channel` ("control", "report") expires: `file` is "cert"
  // or "ca" (the first certificate of the CA bundle); seconds since the epoch.
  void CertificateExpiry(std::string_view channel, std::string_view file, double expires_at);

  // A value read from a component at each scrape: a gauge, or a counter the component keeps.
  void Live(const std::string& name, const std::string& help, bool counter,
            LiveCollector::Labels labels, std::function<double()> read) {
    live_->Add(name, help, counter, std::move(labels), std::move(read));
  }

  // Families whose series `make` gives at each scrape.
  void Sampled(std::function<std::vector<SampledFamily>()> make) {
    live_->AddSampled(std::move(make));
  }

  // The exposition as a scrape sees it (for tests and the endpoint).
  std::string Text() const;
  // What a scrape collects: the registry, the process figures and the live values.
  std::vector<std::shared_ptr<prometheus::Collectable>> Collectables() const {
    return {registry_, process_, live_};
  }

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& calls_;
  prometheus::Family<prometheus::Histogram>& call_seconds_;
  prometheus::Family<prometheus::Counter>& runs_;
  prometheus::Family<prometheus::Gauge>& running_;
  prometheus::Family<prometheus::Counter>& downloads_;
  prometheus::Family<prometheus::Counter>& signatures_;
  prometheus::Family<prometheus::Counter>& check_failures_;
  prometheus::Counter& traceparent_ignored_;
  prometheus::Family<prometheus::Counter>& passes_;
  prometheus::Histogram& pass_seconds_;
  prometheus::Family<prometheus::Gauge>& domains_reported_;
  prometheus::Family<prometheus::Gauge>& domains_left_out_;
  prometheus::Gauge& last_report_;
  prometheus::Family<prometheus::Gauge>& cert_expiry_;
  prometheus::Family<prometheus::Counter>& triggers_;
  prometheus::Histogram& change_to_delivery_;
  std::shared_ptr<prometheus::Collectable> process_;
  std::shared_ptr<LiveCollector> live_ = std::make_shared<LiveCollector>();
  // The series of each control method (and code), found once: a call then costs an increment and
  // an observation, not a lookup by labels.
  static constexpr int kMethods = 10, kCodes = std::size(obs::kCodeNames);  // see kMethodNames
  std::array<std::array<std::atomic<prometheus::Counter*>, kCodes>, kMethods> call_series_{};
  std::array<std::atomic<prometheus::Histogram*>, kMethods> seconds_series_{};
};

// The HTTP endpoint serving a Metrics at http://ADDR/metrics, with kWorkers workers; a request
// must arrive whole within kRequestTimeout.
class Endpoint : public obs::Component {
 public:
  static constexpr int kWorkers = 12;
  static constexpr std::chrono::milliseconds kRequestTimeout{5000};

  Endpoint(std::string addr, Metrics& metrics) : addr_(std::move(addr)), metrics_(metrics) {}
  ~Endpoint() override { Stop(); }

  std::string_view Name() const override { return "metrics endpoint"; }
  absl::Status Start() override;  // "listen tcp ADDR: reason" when it cannot listen
  obs::Health health() const override;
  void Stop() override;
  // The port it listens on (after Start).
  int port() const;

 private:
  const std::string addr_;
  Metrics& metrics_;
  std::unique_ptr<prometheus::Exposer> exposer_;
  bool stopped_ = false;
};

}  // namespace brantix::metrics
