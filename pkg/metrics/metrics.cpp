/*
 * Records what the agent does as Prometheus series and hands them out, either as text or over
 * HTTP. The Metrics constructor registers the metric families with one registry, and the recording
 * methods then pick a series by its labels through Family::Add, which creates it on first use and
 * returns the same one afterwards. ControlCall also caches the pointers it gets this way, so
 * repeated calls skip that lookup. Text and Endpoint::Start both go through Collectables(), so
 * both draw on the same sources. Endpoint owns the HTTP server, and whether that object exists,
 * together with the stopped flag, decides the health and port it gives.
 */
#include "pkg/metrics/metrics.h"

#include <exception>

#include "absl/strings/str_cat.h"
#include "pkg/metrics/process.h"
#include "prometheus/text_serializer.h"

namespace brantix::metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// Control calls run from milliseconds (virsh) to the 300 s limit (scripts).
const prometheus::Histogram::BucketBoundaries kCallBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
// The label values a collector gauge always has a series for.
constexpr const char* kStates[] = {"running", "shutoff"};
// CollectorPass zeroes exactly these series before it writes a report's values. A reason missing
// here would keep its last figure after reports stop naming it, so a new reason has to be added
// here as well.
constexpr const char* kReasons[] = {"memory", "disk_size", "macs", "state"};

// Bucket bounds are inclusive upper limits in seconds and must ascend. A change delivered after
// 1.2 s is counted in the 1.5 bucket, and one that took 90 s only in the implicit +Inf bucket.
const prometheus::Histogram::BucketBoundaries kChangeBuckets = {0.1, 0.25, 0.5, 0.75, 1, 1.5,
                                                                2,   5,    10,  30,   60};
const prometheus::Histogram::BucketBoundaries kPassBuckets = {0.01, 0.05, 0.1, 0.25, 0.5, 1,
                                                              2.5,  5,    10,  30,   60};

}  // namespace

// Members are initialized in the order the class declares them, whatever the order here, so
// registry_ has to be declared before the families that register with it. Families without labels
// get their single series at once through Add({}), and the member then refers to that series
// rather than to the family.
Metrics::Metrics(const std::string& version, const std::string& commit)
    : registry_(std::make_shared<prometheus::Registry>()),
      calls_(BuildCounter()
                 .Name("brantix_control_calls_total")
                 .Help("Control calls answered, by method and gRPC status code.")
                 .Register(*registry_)),
      call_seconds_(BuildHistogram()
                        .Name("brantix_control_call_duration_seconds")
                        .Help("Time from a control call's arrival to its answer, by method.")
                        .Register(*registry_)),
      runs_(BuildCounter()
                .Name("brantix_program_runs_total")
                .Help("Programs run, by kind (script, virsh, qemu-img) and outcome.")
                .Register(*registry_)),
      running_(BuildGauge()
                   .Name("brantix_programs_running")
                   .Help("Programs running now, by kind.")
                   .Register(*registry_)),
      downloads_(BuildCounter()
                     .Name("brantix_script_downloads_total")
                     .Help("Script downloads, by outcome (installed, digest_mismatch, failed).")
                     .Register(*registry_)),
      signatures_(BuildCounter()
                      .Name("brantix_script_signatures_total")
                      .Help("Publisher signatures checked before a script ran, by outcome: "
                            "verified, unsigned, or the cause of a refusal.")
                      .Register(*registry_)),
      check_failures_(BuildCounter()
                          .Name("brantix_health_check_failures_total")
                          .Help("Health checks that could not tell (another exit status than 0 "
                                "or 1, a signal, their deadline), by check.")
                          .Register(*registry_)),
      traceparent_ignored_(BuildCounter()
                               .Name("brantix_traceparent_ignored_total")
                               .Help("Calls whose traceparent was not a W3C trace context.")
                               .Register(*registry_)
                               .Add({})),
      passes_(BuildCounter()
                  .Name("brantix_collector_passes_total")
                  .Help("Collector passes, by outcome: reported, or the step that failed.")
                  .Register(*registry_)),
      pass_seconds_(BuildHistogram()
                        .Name("brantix_collector_pass_duration_seconds")
                        .Help("Duration of a collector pass.")
                        .Register(*registry_)
                        .Add({}, kPassBuckets)),
      domains_reported_(BuildGauge()
                            .Name("brantix_collector_domains_reported")
                            .Help("Domains in the last pass's report, by run state.")
                            .Register(*registry_)),
      domains_left_out_(BuildGauge()
                            .Name("brantix_collector_domains_left_out")
                            .Help("Domains the last pass left out of its report, by reason.")
                            .Register(*registry_)),
      last_report_(BuildGauge()
                       .Name("brantix_collector_last_report_timestamp_seconds")
                       .Help("When the last report was delivered, in seconds since the epoch.")
                       .Register(*registry_)
                       .Add({})),
      cert_expiry_(BuildGauge()
                       .Name("brantix_tls_certificate_expiry_timestamp_seconds")
                       .Help("When a TLS certificate in use expires, in seconds since the epoch, "
                             "by channel (control, report) and file (cert, ca).")
                       .Register(*registry_)),
      triggers_(BuildCounter()
                    .Name("brantix_collector_pass_triggers_total")
                    .Help("Collector passes, by what started them: start, interval, change, retry.")
                    .Register(*registry_)),
      change_to_delivery_(BuildHistogram()
                              .Name("brantix_collector_change_to_delivery_seconds")
                              .Help("From a change on the host being seen to the delivery of the "
                                    "report that shows it.")
                              .Register(*registry_)
                              .Add({}, kChangeBuckets)),
      process_(std::make_shared<ProcessCollector>()) {
  // No member refers to this gauge: the registry keeps it alive, and its value does not change
  // after this. The information is in the labels, which queries can join onto other series.
  BuildGauge()
      .Name("brantix_build_info")
      .Help("The agent's version and commit, and the script digests it takes; always 1.")
      .Register(*registry_)
      .Add({{"version", version}, {"commit", commit}, {"digests", "md5,sha256,sha512"}})
      .Set(1);
  // Series that exist before anything happened, so that rates start at zero.
  for (const char* kind : {"script", "virsh", "qemu-img"}) running_.Add({{"kind", kind}});
  // Add without Set leaves a new gauge at 0, so both states can be scraped before the first
  // report.
  for (const char* state : kStates) domains_reported_.Add({{"state", state}});
  for (const char* reason : kReasons) domains_left_out_.Add({{"reason", reason}});
  for (const char* trigger : {"start", "interval", "change", "retry"}) {
    triggers_.Add({{"trigger", trigger}});
  }
}

// An empty change_to_delivery leaves the histogram untouched. Passing 0 instead would count as a
// real observation in the lowest bucket and pull the latencies down.
void Metrics::PassTrigger(std::string_view trigger, std::optional<double> change_to_delivery) {
  triggers_.Add({{"trigger", std::string(trigger)}}).Increment();
  if (change_to_delivery) change_to_delivery_.Observe(*change_to_delivery);
}

namespace {

// A name's position here is its row in call_series_ and its slot in seconds_series_: "CreateVM" is
// 0 and "Watch" is 9. A new method needs its name here and kMethods raised with it, otherwise its
// calls are counted as "unknown".
constexpr std::string_view kMethodNames[] = {"CreateVM",   "DeleteVM", "ScaleVM", "OperationVM",
                                             "ReCreateVM", "InitVM",   "Status",  "SetDrain",
                                             "GuestInfo",  "Watch"};

// The array is taken by reference so that N is deduced from it and the loop bound follows the
// table. The match is exact and case-sensitive, and -1 means the name is not listed, so callers
// must test for it before using the result as an index.
template <size_t N>
int IndexOf(const std::string_view (&names)[N], std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// Setting the gauge replaces the earlier value, so a renewed certificate reported under the same
// channel and file moves its existing series instead of adding one.
void Metrics::CertificateExpiry(std::string_view channel, std::string_view file,
                                double expires_at) {
  cert_expiry_.Add({{"channel", std::string(channel)}, {"file", std::string(file)}})
      .Set(expires_at);
}

// Counts one answered call and its duration. When both method and code are listed, their indexes
// lead to cached series pointers, and after the first such call no label map is built and no
// family lock is taken. "Status", for example, uses row 6, with the column given by the code's
// place in obs::kCodeNames.
void Metrics::ControlCall(std::string_view method, std::string_view code, double seconds) {
  static_assert(std::size(kMethodNames) == kMethods, "a series slot for each method");
  int m = IndexOf(kMethodNames, method), c = IndexOf(obs::kCodeNames, code);
  if (m < 0) method = "unknown";  // a bounded set of series, whatever callers send
  // This branch has to return before the arrays below are reached, because an index of -1 would
  // read outside them. A listed method with an unlisted code also comes this way and keeps its own
  // name.
  if (m < 0 || c < 0) {           // found by its labels every time
    calls_.Add({{"method", std::string(method)}, {"code", std::string(code)}}).Increment();
    call_seconds_.Add({{"method", std::string(method)}}, kCallBuckets).Observe(seconds);
    return;
  }
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the finished counter behind it. Two threads that both find null store the same address,
  // so no lock is needed. The cached pointers stay good only as long as no series is removed from
  // these families.
  prometheus::Counter* counter = call_series_[m][c].load(std::memory_order_acquire);
  if (counter == nullptr) {  // Family::Add gives the same series to every caller
    counter = &calls_.Add({{"method", std::string(method)}, {"code", std::string(code)}});
    call_series_[m][c].store(counter, std::memory_order_release);
  }
  // Durations carry no code label, so calls of one method share a single histogram whatever their
  // outcome.
  prometheus::Histogram* histogram = seconds_series_[m].load(std::memory_order_acquire);
  if (histogram == nullptr) {
    histogram = &call_seconds_.Add({{"method", std::string(method)}}, kCallBuckets);
    seconds_series_[m].store(histogram, std::memory_order_release);
  }
  counter->Increment();
  histogram->Observe(seconds);
}

// Each start must be matched by one ProgramEnded with the same kind, on failure paths too, or the
// gauge drifts: two starts and one end leave it at 1.
void Metrics::ProgramStarted(std::string_view kind) {
  running_.Add({{"kind", std::string(kind)}}).Increment();
}

void Metrics::ProgramEnded(std::string_view kind, std::string_view outcome) {
  running_.Add({{"kind", std::string(kind)}}).Decrement();
  runs_.Add({{"kind", std::string(kind)}, {"outcome", std::string(outcome)}}).Increment();
}

// The constructor adds no series to this family, so an outcome first appears in a scrape once it
// has been counted.
void Metrics::ScriptDownload(std::string_view outcome) {
  downloads_.Add({{"outcome", std::string(outcome)}}).Increment();
}

void Metrics::TraceParentIgnored() { traceparent_ignored_.Increment(); }

void Metrics::HealthCheckFailed(std::string_view check) {
  check_failures_.Add({{"check", std::string(check)}}).Increment();
}

void Metrics::ScriptSignature(std::string_view outcome) {
  signatures_.Add({{"outcome", std::string(outcome)}}).Increment();
}

// Passes of any outcome are counted and timed, but only a "reported" one goes on to the gauges.
// After a failed pass these still describe the last delivered report, and last_report_ keeps its
// older time, so its age shows how long deliveries have been failing.
void Metrics::CollectorPass(std::string_view outcome, double seconds,
                            const std::map<std::string, int>& reported_by_state,
                            const std::map<std::string, int>& left_out, double delivered_at) {
  passes_.Add({{"outcome", std::string(outcome)}}).Increment();
  pass_seconds_.Observe(seconds);
  if (outcome != "reported") return;  // the domain figures are those of the last report
  // Every known series is zero unless this report has a value for it.
  auto set_all = [](prometheus::Family<prometheus::Gauge>& family, const char* label,
                    const auto& known, const std::map<std::string, int>& values) {
    // Zeroing comes first because a report may omit a state that has no domains. With {"running":
    // 3} the result is running 3 and shutoff 0; without this step shutoff would keep the count of
    // an earlier report.
    for (const char* k : known) family.Add({{label, k}}).Set(0);
    for (const auto& [k, v] : values) family.Add({{label, k}}).Set(v);
  };
  set_all(domains_reported_, "state", kStates, reported_by_state);
  set_all(domains_left_out_, "reason", kReasons, left_out);
  last_report_.Set(delivered_at);
}

// Values are collected at the time of the call, and the families of all collectables are joined
// into one list because the serializer writes a single document from it.
std::string Metrics::Text() const {
  std::vector<prometheus::MetricFamily> families;
  for (const auto& c : Collectables()) {
    std::vector<prometheus::MetricFamily> more = c->Collect();
    families.insert(families.end(), more.begin(), more.end());
  }
  return prometheus::TextSerializer().Serialize(families);
}

// The Exposer constructor binds the address and throws if it cannot, which becomes an Unavailable
// status here. The assignment is then never reached, so after a failed first start exposer_ is
// still null and health() stays at kStarting.
absl::Status Endpoint::Start() {
  try {
    // A client that sends its request slowly, or not at all, holds one worker for at most the
    // request timeout; a scrape still finds one of the others free.
    exposer_ = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", addr_, "num_threads", std::to_string(kWorkers),
                                 "request_timeout_ms", std::to_string(kRequestTimeout.count())});
  } catch (const std::exception& e) {
    return absl::UnavailableError(absl::StrCat("listen tcp ", addr_, ": ", e.what()));
  }
  // The exposer holds only weak references to what is registered, so the collectables are scraped
  // only while something else, such as metrics_, still owns them.
  for (const auto& c : metrics_.Collectables()) exposer_->RegisterCollectable(c);
  return absl::OkStatus();
}

obs::Health Endpoint::health() const {
  // Tested first because Stop also clears exposer_; otherwise a stopped endpoint would look like
  // one that has not started yet.
  if (stopped_) return obs::Health::kStopped;
  return exposer_ ? obs::Health::kServing : obs::Health::kStarting;
}

// Destroying the exposer shuts down its server and closes the listening port. Calling this before
// Start, or twice, does no more than set the flag.
void Endpoint::Stop() {
  exposer_.reset();
  stopped_ = true;
}

// Asks the server for the port it really bound, which differs from the configured one when addr_
// requests port 0. The result is 0 before Start and after Stop, and only the first port is given
// if there are several.
int Endpoint::port() const {
  if (!exposer_) return 0;
  std::vector<int> ports = exposer_->GetListeningPorts();
  return ports.empty() ? 0 : ports[0];
}

}  // namespace brantix::metrics
