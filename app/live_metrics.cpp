// The App's live metrics: what the endpoint reads from the components at each scrape.
#include "app/app.h"
#include "app/domain_metrics.h"
#include "pkg/grpcx/grpcx.h"
#include "pkg/logx/async.h"
#include "pkg/sys/thread.h"

namespace brantix::app {

// Registers callbacks rather than values. The flag after the help text is true for the series that
// only count up, those named _total, and false for the rest. The callbacks keep this or raw
// pointers to the components, so metrics_, control_ and collector_ must be set before this runs,
// and what they point to must live as long as scrapes can come.
void App::AddLiveMetrics() {
  metrics::Metrics& m = *metrics_;
  const char* drain_help =
      "1 while the host drains (takes no new VM), by who asked for it: the operator, or the "
      "health checks; 0 otherwise.";
  // One name and help text with two source labels make one family of two series. The two are read
  // independently, so both can be 1 at once when the operator and the health checks each ask for a
  // drain.
  m.Live("brantix_drain", drain_help, false, {{"source", "operator"}},
         [this] { return drain_.OperatorOn() ? 1.0 : 0.0; });
  m.Live("brantix_drain", drain_help, false, {{"source", "health"}},
         [this] { return drain_.HealthOn() ? 1.0 : 0.0; });
  m.Live("brantix_event_watchers", "Event streams (brantixctl events, Watch) open now.", false, {},
         [this] { return events_.watchers(); });
  m.Live("brantix_event_watchers_dropped_total",
         "Event streams ended because their watcher did not read and fell behind.", true, {},
         [this] { return static_cast<double>(events_.dropped_watchers()); });
  // A plain pointer, so that the lambdas below can copy it; capturing this local by reference
  // would leave them dangling once the method returns.
  grpcx::ControlServer* c = control_.get();
  // Each turn adds a running and a queued series, four in all. The lambdas copy lane, as the loop
  // variable is gone by the time a scrape calls them.
  for (calls::Lane lane : {calls::Lane::kScript, calls::Lane::kPower}) {
    const metrics::LiveCollector::Labels labels = {{"lane", std::string(calls::LaneName(lane))}};
    m.Live("brantix_control_calls_running", "Control calls running now, by lane.", false, labels,
           [c, lane] { return c->running(lane); });
    m.Live("brantix_control_calls_queued", "Control calls waiting for a place now, by lane.", false,
           labels, [c, lane] { return c->queued(lane); });
  }
  m.Live("brantix_control_calls_waiting_for_vm",
         "Control operations waiting for the one before them on the same VM to end.", false, {},
         [c] { return c->waiting_for_vm(); });
  m.Live("brantix_control_connections", "Connections the control port holds now.", false, {},
         [c] { return c->connections().connections; });
  // The three reasons share this name and help text. Each series calls connections() for itself,
  // so within one scrape the three figures may come from slightly different moments.
  const char* closed = "brantix_control_connections_closed_total";
  const char* closed_help =
      "Control port connections the agent ended: shed (no descriptor for it), evicted (to make "
      "room), bound (no call in time, idle, or a refused caller).";
  m.Live(closed, closed_help, true, {{"reason", "shed"}},
         [c] { return static_cast<double>(c->connections().shed); });
  m.Live(closed, closed_help, true, {{"reason", "evicted"}},
         [c] { return static_cast<double>(c->connections().evicted); });
  // The label and the field differ in name here: reason "bound" is the count kept in closed.
  m.Live(closed, closed_help, true, {{"reason", "bound"}},
         [c] { return static_cast<double>(c->connections().closed); });
  m.Live("brantix_log_entries_dropped_total",
         "Log entries dropped because their destination did not keep up.", true, {},
         [] { return static_cast<double>(logx::DroppedEntries()); });
  m.Live("brantix_thread_start_failures_total", "Threads the system did not give.", true, {},
         [] { return static_cast<double>(sys::ThreadStartFailures()); });
  m.Live("brantix_collector_domains_stale",
         "Domains the last pass reported with the facts of an earlier pass, a probe having failed.",
         false, {}, [c = collector_.get()] { return c->reporter().stale_domains(); });
  // The host's capacity and health facts, as the last pass (and the checks) found them.
  m.Sampled([this] {
    // The list of families is built anew at each scrape, so a fact the host does not have leaves
    // its family out instead of showing a 0 that reads as a measurement.
    std::vector<metrics::SampledFamily> out;
    brantix::v1::Host host;
    // Filled once per scrape; all the families below read this one copy.
    FillHost(&host);
    auto family = [&](const char* name, const char* help) -> metrics::SampledFamily& {
      return out.emplace_back(metrics::SampledFamily{.name = name, .help = help});
    };
    // Without this test a host whose pool was not read would show 0 bytes free, the same as a full
    // pool.
    if (host.has_pool()) {
      family("brantix_image_pool_free_bytes",
             "Bytes free (for the agent's user) on the images' file system.")
          .samples.push_back({.value = static_cast<double>(host.pool().free_bytes())});
      family("brantix_image_pool_size_bytes", "Size of the images' file system.")
          .samples.push_back({.value = static_cast<double>(host.pool().total_bytes())});
    }
    if (host.huge_pages_size() > 0) {
      auto& total =
          family("brantix_host_huge_pages", "Huge pages set aside, by NUMA node and size.");
      auto& free =
          family("brantix_host_huge_pages_free", "Huge pages free, by NUMA node and size.");
      for (const brantix::v1::HugePages& p : host.huge_pages()) {
        std::vector<std::pair<std::string, std::string>> labels = {
            {"node", std::to_string(p.node())}, {"size_kib", std::to_string(p.size_kib())}};
        total.samples.push_back({.labels = labels, .value = static_cast<double>(p.total())});
        free.samples.push_back({.labels = labels, .value = static_cast<double>(p.free())});
      }
    }
    // The fact is in the label and the value is a constant 1, since a sample can only carry a
    // number; an unknown model gives no series rather than an empty label.
    if (!host.cpu_model().empty()) {
      family("brantix_host_cpu_info", "1, labelled with the first processor's model name.")
          .samples.push_back({.labels = {{"model", host.cpu_model()}}, .value = 1});
    }
    // Absence and 0 mean different things: no series when there is no answer to tell of, 0 when
    // virsh was run and failed.
    if (host.has_libvirt()) {
      family("brantix_libvirt_up", "Whether libvirt's daemon answered the last `virsh version`.")
          .samples.push_back({.value = host.libvirt().answered() ? 1.0 : 0.0});
      family("brantix_libvirt_check_seconds", "How long the last `virsh version` took.")
          .samples.push_back({.value = host.libvirt().seconds()});
    }
    return out;
  });
  // Per-domain series while [Metrics] per_domain says so (a reload may turn them on or off).
  m.Sampled([this] {
    // The setting is read at each scrape, not at registration, so turning it on or off needs no
    // new registration: the next scrape gives the series or an empty list. max_domains_ is loaded
    // in the same way, so a changed limit shows at the next scrape too.
    if (!per_domain_.load()) return std::vector<metrics::SampledFamily>{};
    return DomainFamilies(*collector_->reporter().Samples(),
                          static_cast<size_t>(max_domains_.load()), env_.reporter.proc);
  });
  // This and the timestamp below are two separate loads, so a scrape that falls in the middle of a
  // reload may pair a new value of one with an old value of the other.
  m.Live("brantix_config_last_reload_successful",
         "Whether the last reload of the configuration was taken (1) or refused (0).", false, {},
         [this] { return reload_ok_.load() ? 1.0 : 0.0; });
  m.Live("brantix_config_last_reload_success_timestamp_seconds",
         "When the configuration was last read and taken (the start, or a reload).", false, {},
         [this] { return reload_ok_at_.load(); });
  m.Live("brantix_disk_reads_stuck",
         "Disk image reads left behind, stuck in the kernel (at most 2, 1 query of the image "
         "pool's file system and 1 look at the domain definitions; past that, they fail at once).",
         false, {}, [c = collector_.get()] { return c->reporter().stuck_disk_reads(); });
  // Decided once, when this method runs: without a host watch the series is missing rather than 0,
  // and a watch created afterwards would not be picked up.
  if (host_watch_) {
    m.Live("brantix_host_watch_failures_total",
           "Folders of the host the agent could not watch (changes then wait for the periodic "
           "pass).",
           true, {}, [w = host_watch_.get()] { return static_cast<double>(w->watch_failures()); });
  }
}

}  // namespace brantix::app
