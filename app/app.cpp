#include "app/app.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "app/domain_metrics.h"
#include "app/sizing.h"
#include "app/tls_config.h"
#include "pkg/grpcx/vm_key.h"
#include "pkg/logx/async.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/address.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/limits.h"
#include "pkg/sys/thread.h"
#include "version.h"

namespace brantix::app {
namespace {

std::string Utc(std::chrono::system_clock::time_point t) {
  return logx::FormatTime(std::chrono::system_clock::to_time_t(t));
}

}  // namespace

reporter::Reporter::Settings ReporterSettings(const config::Config& cfg,
                                              std::shared_ptr<tlsx::ClientTls> tls,
                                              bool metrics_served) {
  const config::ReporterSection rep = cfg.Reporter.value_or(config::ReporterSection{});
  return {.report_addr = rep.Addr,
          .ip = rep.Ip,
          .tls = std::move(tls),
          .in_process_disks = rep.OnChange,
          .keep_stale_passes = static_cast<int>(rep.KeepStalePasses),
          .reserved_mem_mib = static_cast<uint64_t>(rep.ReservedMemMib),
          .samples = metrics_served && cfg.Metrics && cfg.Metrics->PerDomain};
}

std::string AddressSource(const config::ReporterSection& reporter, const reporter::Paths& paths) {
  if (reporter.Ip.empty()) return "ListenAddress of " + paths.sshd_config;
  if (reporter.Ip == config::kAutoIp) {
    return "auto: the local address of the route to " + reporter.Addr;
  }
  return reporter.Ip + " ([Reporter] ip)";
}

sys::Host ListenHost(const config::GrpcSection& grpc) {
  return sys::ParseHost(grpc.Host).value_or(sys::Host{});
}

std::string StartHint(std::string_view component, const absl::Status& refusal,
                      const config::Config& cfg, const config::Origins& origins) {
  std::string table, host;
  int port = 0;
  std::string reason(refusal.message());
  int cause = sys::ErrnoOf(refusal);
  if (component == "control server" && cfg.Grpc) {
    table = "Grpc";
    host = cfg.Grpc->Host;
    port = static_cast<int>(cfg.Grpc->Port);
  } else if (component == "metrics endpoint" && cfg.Metrics) {
    table = "Metrics";
    absl::StatusOr<sys::HostPort> hp = sys::SplitHostPort(cfg.Metrics->Addr, 0);
    if (!hp.ok()) return "";
    host = absl::StrContains(hp->host, ':') ? absl::StrCat("[", hp->host, "]") : hp->host;
    port = hp->port;
    // The web server's own words name no cause: the system's, from a try of the same address.
    absl::StatusOr<sys::Host> h = sys::ParseHost(host);
    absl::Status again = h.ok() ? grpcx::CheckListen(*h, port) : h.status();
    reason =
        again.ok() ? reason : absl::StrCat("listen tcp ", cfg.Metrics->Addr, ": ", again.message());
    cause = sys::ErrnoOf(again);
  } else {
    return "";
  }
  const bool grpc = table == "Grpc";
  // The key and value the refusal is about: the port, or the host when it is not this machine's.
  const std::string port_key = grpc ? absl::StrCat("[Grpc] port ", port)
                                    : absl::StrCat("[Metrics] addr \"", cfg.Metrics->Addr, "\"");
  std::string file = origins.Of(table, grpc ? "port" : "addr");
  std::string what;
  if (cause == EADDRINUSE) {
    what = absl::StrCat(port_key,
                        ": another program listens there (is another brantix running? see "
                        "`ss -ltnp`), or choose another port");
  } else if (cause == EADDRNOTAVAIL) {
    file = origins.Of(table, grpc ? "host" : "addr");
    what = absl::StrCat(grpc ? absl::StrCat("[Grpc] host \"", host, "\"") : port_key,
                        ": not an address of this machine (see `ip -br addr`)");
  } else if (cause == EACCES) {
    what = absl::StrCat(port_key, ": a port below 1024 needs root or CAP_NET_BIND_SERVICE");
  } else {
    what = absl::StrCat("[", table, "]: this machine cannot listen there");
  }
  return absl::StrCat(reason, "\n", file, ": ", what);
}

App::App(const config::Config& cfg, std::vector<std::string> config_files, Environment env)
    : cfg_(cfg),
      listen_host_(ListenHost(cfg.Grpc.value_or(config::GrpcSection{}))),
      config_files_(std::move(config_files)),
      env_(env),
      drain_(cfg.Agent.value_or(config::AgentSection{}).StateDir + "/drain") {
  std::tie(process_, cancel_process_) = ctx::WithCancel(ctx::Background());
  // A drain outlives restarts; a state that cannot be read drains nothing.
  if (absl::Status s = drain_.Load(); !s.ok()) {
    logx::Log().Error("the drain state cannot be read; the host is taken as not draining",
                      {logx::Error(s)});
  } else if (drain_.Now().on()) {
    logx::Log().Info("the host drains, as before the restart: no new VM is placed here",
                     {logx::String("reason", drain_.Now().reason())});
  }
  const config::GrpcSection grpc = cfg_.Grpc.value_or(config::GrpcSection{});
  const config::ReporterSection rep = cfg_.Reporter.value_or(config::ReporterSection{});
  const auto interval = std::chrono::seconds(rep.Interval);

  metrics_ = std::make_unique<metrics::Metrics>(Version, Commit);
  if (cfg_.Metrics && !cfg_.Metrics->Addr.empty()) {
    endpoint_ = std::make_unique<metrics::Endpoint>(cfg_.Metrics->Addr, *metrics_);
  }
  // Without an endpoint nobody reads the metrics: the components record nothing.
  obs::Observer& observer = endpoint_ ? static_cast<obs::Observer&>(*metrics_) : obs::NoObserver();
  runner_ = std::make_unique<cmd_client::ProcessRunner>(observer, &new_work_);
  collector_runner_ = std::make_unique<cmd_client::ProcessRunner>(observer);
  setup_ = SetUpTls();
  running_ = cfg_;
  running_files_ = config_files_;
  download_ = std::make_shared<const Download>(Download{
      cfg_.ScriptDownload ? cfg_.ScriptDownload->Url : std::string(), download_tls_source_});
  per_domain_ = cfg_.Metrics && cfg_.Metrics->PerDomain;
  max_domains_ = cfg_.Metrics ? cfg_.Metrics->MaxDomains : config::MetricsSection{}.MaxDomains;
  reload_ok_at_ = std::chrono::duration<double>(started_at_.time_since_epoch()).count();
  // Each download takes the address and TLS files the last configuration named.
  // With an allowed-signers file, only scripts their publishers signed run.
  if (const auto dl = cfg_.ScriptDownload.value_or(config::ScriptDownloadSection{});
      !dl.AllowedSigners.empty()) {
    signatures_ = std::make_unique<control::Signatures>(dl.AllowedSigners,
                                                        dl.Signatures != "optional", observer);
  }
  handlers_ = std::make_unique<control::Handlers>(
      env_.control,
      [this] {
        std::shared_ptr<const Download> d = download();
        return control::DownloadChannel(d->url, d->tls ? d->tls->Current() : nullptr);
      },
      *runner_, control::kCommandTimeout, observer, &new_work_, signatures_.get());

  notifier_ = std::make_unique<sdnotify::Notifier>(
      sdnotify::Notifier::Probes{[this] { return Alive(); }, [this] { return Status(); }});
  const sys::Limits host = sys::ReadLimits();
  if (cfg_.Audit && !cfg_.Audit->File.empty()) {
    audit_ = std::make_unique<grpcx::AuditTrail>(grpcx::AuditTrail::Options{
        .file = cfg_.Audit->File, .refuse = cfg_.Audit->OnFailure != "continue"});
  }
  reserved_tasks_ = ReservedTasks(GrpcProcessors(), endpoint_ != nullptr);
  guest_info_ = std::make_unique<GuestInfoAsker>(
      GuestInfoAsker::Options{.virsh = env_.control.virsh,
                              .key_of =
                                  [index = &domain_index_](const std::string& vm) {
                                    return grpcx::VmKey(vm, [index](const std::string& name) {
                                      return index->UuidOf(name);
                                    });
                                  }},
      *runner_);
  control_ = std::make_unique<grpcx::ControlServer>(
      grpcx::ControlServer::Options{
          .host = listen_host_,
          .port = static_cast<int>(grpc.Port),
          .limits = ControlLimits(host, reserved_tasks_, CallBoundsOf(grpc)),
          .credentials = server_tls_ ? server_tls_->credentials() : nullptr,
          .client_names = grpc.ClientNames,
          .replay = std::chrono::seconds(grpc.ReplaySeconds),
          .finish_abandoned = grpc.FinishAbandoned,
          .vm_of_domain =
              [index = &domain_index_](const std::string& domain) { return index->UuidOf(domain); },
          .status = [this](const brantix::v1::StatusRequest& request,
                           brantix::v1::StatusResponse* out) { FillStatus(request, out); },
          .set_drain = [this](const brantix::v1::SetDrainRequest& r) { return SetDrain(r); },
          .guest_info =
              [g = guest_info_.get()](
                  const std::string& vm,
                  std::function<void(absl::StatusOr<brantix::v1::GuestInfo>)> done) {
                g->Ask(vm, std::move(done));
              },
          .placement_refusal = [this] { return drain_.Refusal(); },
          .audit = audit_.get(),
          .events = &events_},
      *handlers_, ctx::Background(), observer);

  reporter::Collector::Options collector{
      .interval = interval, .clock = env_.clock, .on_change = rep.OnChange};
  // The loop shows it is alive four times per watchdog period.
  if (notifier_->Watchdog()) collector.heartbeat = *notifier_->Watchdog() / 4;
  collector_ = std::make_unique<reporter::Collector>(
      [&](ctx::Context context, std::function<void()> heartbeat) {
        return std::make_unique<reporter::Reporter>(
            std::move(context),
            reporter::Reporter::Options{
                .paths = env_.reporter,
                .runner = collector_runner_.get(),
                .settings = ReporterSettings(cfg_, client_tls_, endpoint_ != nullptr),
                .heartbeat = std::move(heartbeat),
                .index = &domain_index_,
                .on_event = [this](const reporter::DomainEvent& d) {
                  brantix::v1::Event e;
                  e.set_kind(d.kind);
                  e.set_uuid(d.uuid);
                  e.set_name(d.name);
                  e.set_state(d.state);
                  e.set_reason(d.reason);
                  e.set_detail(d.detail);
                  events_.Publish(std::move(e));
                }});
      },
      process_, collector);
  collector_->OnPass([this](const reporter::PassOutcome& o) { OnPass(o); });
  if (endpoint_) AddLiveMetrics();
  if (endpoint_ && audit_) {
    grpcx::AuditTrail* a = audit_.get();
    metrics_->Live("brantix_audit_lines_lost_total",
                   "Audit lines that could not be written (the calls ran: on_failure = "
                   "\"continue\", or the call was refused).",
                   true, {}, [a] { return static_cast<double>(a->lost()); });
  }
  if (rep.OnChange) {
    host_watch_ = std::make_unique<reporter::HostWatch>(
        std::vector<std::string>{env_.reporter.domain_dir, env_.reporter.state_dir},
        [c = collector_.get()](const reporter::HostChanges& what) { c->Changed(what); });
  }

  std::vector<tlsx::Watcher::Watched> watched;
  if (server_tls_source_) watched.push_back({"control", server_tls_source_});
  if (client_tls_source_) watched.push_back({"report", client_tls_source_});
  if (download_tls_source_) watched.push_back({"download", download_tls_source_});
  tls_watcher_ = std::make_unique<tlsx::Watcher>(
      std::move(watched),
      [m = metrics_.get()](const std::string& channel, const tlsx::Material& t) {
        auto seconds = [](tlsx::SystemClock::time_point at) {
          return std::chrono::duration<double>(at.time_since_epoch()).count();
        };
        if (!t.cert.empty()) m->CertificateExpiry(channel, "cert", seconds(t.cert_info.not_after));
        if (!t.ca.empty()) m->CertificateExpiry(channel, "ca", seconds(t.ca_info.not_after));
      });
  if (const auto h = cfg_.Health;
      h && (!h->Checks.empty() || h->MinFreePoolPercent > 0 || h->CheckLibvirt)) {
    checks_ = std::make_unique<HealthChecks>(
        HealthChecks::Options{
            .folder = h->Checks,
            .period = std::chrono::seconds(h->CheckSeconds),
            .pool = env_.reporter.image_pool,
            .min_free_pool_percent = static_cast<int>(h->MinFreePoolPercent),
            .check_libvirt = h->CheckLibvirt,
            .virsh = env_.control.virsh,
            .libvirt_changed = [this](const std::string& unwell) { PublishLibvirt(&unwell); }},
        *runner_, drain_,
        [this] {
          PublishPlacement();
          TellDrain();
        },
        observer);
  }
  health_ = std::make_unique<HealthPublisher>(
      *control_, *collector_,
      std::clamp<std::chrono::steady_clock::duration>(interval / 2, std::chrono::seconds(1),
                                                      std::chrono::seconds(30)));

  // The notifier first and so last to stop. The metrics endpoint and the control server before
  // the rest: a port that cannot be listened on ends the start before anything else runs. The host
  // watch before the collector, so that a change during the first pass is seen (without the watch,
  // changes are seen at the next interval).
  lifecycle_.Add(notifier_.get(), false);
  if (endpoint_) lifecycle_.Add(endpoint_.get(), true);
  lifecycle_.Add(control_.get(), true);
  if (host_watch_) lifecycle_.Add(host_watch_.get(), false);
  lifecycle_.Add(collector_.get(), true);
  lifecycle_.Add(tls_watcher_.get(), false);
  lifecycle_.Add(health_.get(), true);
  if (checks_) lifecycle_.Add(checks_.get(), false);
}

App::~App() { Stop(); }

void App::AddLiveMetrics() {
  metrics::Metrics& m = *metrics_;
  const char* drain_help =
      "1 while the host drains (takes no new VM), by who asked for it: the operator, or the "
      "health checks; 0 otherwise.";
  m.Live("brantix_drain", drain_help, false, {{"source", "operator"}},
         [this] { return drain_.OperatorOn() ? 1.0 : 0.0; });
  m.Live("brantix_drain", drain_help, false, {{"source", "health"}},
         [this] { return drain_.HealthOn() ? 1.0 : 0.0; });
  m.Live("brantix_event_watchers", "Event streams (brantixctl events, Watch) open now.", false, {},
         [this] { return events_.watchers(); });
  m.Live("brantix_event_watchers_dropped_total",
         "Event streams ended because their watcher did not read and fell behind.", true, {},
         [this] { return static_cast<double>(events_.dropped_watchers()); });
  grpcx::ControlServer* c = control_.get();
  for (grpcx::Lane lane : {grpcx::Lane::kScript, grpcx::Lane::kPower}) {
    const metrics::LiveCollector::Labels labels = {{"lane", std::string(grpcx::LaneName(lane))}};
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
  const char* closed = "brantix_control_connections_closed_total";
  const char* closed_help =
      "Control port connections the agent ended: shed (no descriptor for it), evicted (to make "
      "room), bound (no call in time, idle, or a refused caller).";
  m.Live(closed, closed_help, true, {{"reason", "shed"}},
         [c] { return static_cast<double>(c->connections().shed); });
  m.Live(closed, closed_help, true, {{"reason", "evicted"}},
         [c] { return static_cast<double>(c->connections().evicted); });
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
    std::vector<metrics::SampledFamily> out;
    brantix::v1::Host host;
    FillHost(&host);
    auto family = [&](const char* name, const char* help) -> metrics::SampledFamily& {
      return out.emplace_back(metrics::SampledFamily{.name = name, .help = help});
    };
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
    if (!host.cpu_model().empty()) {
      family("brantix_host_cpu_info", "1, labelled with the first processor's model name.")
          .samples.push_back({.labels = {{"model", host.cpu_model()}}, .value = 1});
    }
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
    if (!per_domain_.load()) return std::vector<metrics::SampledFamily>{};
    return DomainFamilies(*collector_->reporter().Samples(),
                          static_cast<size_t>(max_domains_.load()), env_.reporter.proc);
  });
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
  if (host_watch_) {
    m.Live("brantix_host_watch_failures_total",
           "Folders of the host the agent could not watch (changes then wait for the periodic "
           "pass).",
           true, {}, [w = host_watch_.get()] { return static_cast<double>(w->watch_failures()); });
  }
}

absl::Status App::SetUpTls() {
  if (auto files = cfg_.Grpc ? ServerFiles(*cfg_.Grpc) : std::nullopt) {
    absl::StatusOr<std::shared_ptr<tlsx::Source>> source = tlsx::Source::Open(*files);
    if (!source.ok()) return source.status();
    server_tls_source_ = *source;
    absl::StatusOr<std::unique_ptr<tlsx::ServerTls>> tls =
        tlsx::ServerTls::Create(server_tls_source_);
    if (!tls.ok()) return tls.status();
    server_tls_ = *std::move(tls);
  }
  if (auto files = cfg_.Reporter ? ClientFiles(*cfg_.Reporter) : std::nullopt) {
    absl::StatusOr<std::shared_ptr<tlsx::Source>> source = tlsx::Source::Open(*files);
    if (!source.ok()) return source.status();
    client_tls_source_ = *source;
    client_tls_ =
        std::make_shared<tlsx::ClientTls>(client_tls_source_, cfg_.Reporter->TlsServerName);
  }
  if (auto files = cfg_.ScriptDownload ? DownloadFiles(*cfg_.ScriptDownload) : std::nullopt) {
    absl::StatusOr<std::shared_ptr<tlsx::Source>> source = tlsx::Source::Open(*files);
    if (!source.ok()) return source.status();
    download_tls_source_ = *source;
  }
  // Without TLS anywhere nothing is said about the channels.
  if (server_tls_source_ || client_tls_source_ || download_tls_source_) {
    tlsx::LogChannel("control", server_tls_source_.get());
    tlsx::LogChannel("report", client_tls_source_.get());
    if (download_tls_source_) tlsx::LogChannel("download", download_tls_source_.get());
  }
  return absl::OkStatus();
}

absl::Status App::Start() {
  if (!setup_.ok()) return setup_;
  if (absl::Status s = lifecycle_.Start(); !s.ok()) {
    stopped_ = true;
    return s;
  }
  const config::GrpcSection grpc = cfg_.Grpc.value_or(config::GrpcSection{});
  const grpcx::ServerLimits& limits = control_->limits();
  // The metrics address as bound (port 0 asks for one the system picks).
  std::string metrics_address;
  if (endpoint_) {
    const std::string& addr = cfg_.Metrics->Addr;
    metrics_address = addr.substr(0, addr.rfind(':') + 1) + std::to_string(endpoint_->port());
  }
  PublishPlacement();
  PublishLibvirt(nullptr);
  logx::Log().Info(
      "started",
      {logx::String("version", Version), logx::String("commit", Commit),
       logx::Strings("config", config_files_),
       logx::String("listen", grpcx::ListenAddress(listen_host_, control_->port())),
       logx::String("report", cfg_.Reporter ? cfg_.Reporter->Addr : ""),
       logx::String(
           "ip", AddressSource(cfg_.Reporter.value_or(config::ReporterSection{}), env_.reporter)),
       logx::Int("interval", cfg_.Reporter ? cfg_.Reporter->Interval : 0),
       logx::String("metrics", metrics_address),
       logx::String("controlChannel", tlsx::Mode(server_tls_source_.get())),
       logx::String("reportChannel", tlsx::Mode(client_tls_source_.get())),
       logx::Int("maxCalls", limits.calls.max_running),
       logx::Int("maxQueued", limits.calls.max_queued)});
  notifier_->Ready();
  return absl::OkStatus();
}

void App::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (lifecycle_.running().empty()) return;
  // Everyone watching learns first that the agent is going.
  control_->SetServing(grpcx::kControlService, false);
  control_->SetServing(grpcx::kCollectorService, false);
  control_->SetServing("", false);
  control_->SetServing(grpcx::kPlacementService, false);
  if (cfg_.Health && cfg_.Health->CheckLibvirt) control_->SetServing(grpcx::kLibvirtService, false);
  notifier_->Stopping();
  // From here on no control call starts a program or a download, and calls waiting for their
  // turn are answered; those running finish.
  control_->RefuseNewCalls();
  new_work_.Close();
  guest_info_->Stop();                   // a guest that is slow to answer does not hold the stop
  if (late_watch_) late_watch_->Stop();  // a watch a reload started, before the collector
  lifecycle_.Stop();
  cancel_process_();
}

void App::OnPass(const reporter::PassOutcome& o) {
  if (endpoint_) {
    metrics_->CollectorPass(o.delivered ? "reported" : o.failed_step,
                            std::chrono::duration<double>(o.duration).count(), o.reported_by_state,
                            o.left_out,
                            std::chrono::duration<double>(o.finished.time_since_epoch()).count());
    std::optional<double> change_to_delivery;
    if (o.delivered && o.change_age) {
      change_to_delivery = std::chrono::duration<double>(*o.change_age + o.duration).count();
    }
    metrics_->PassTrigger(o.trigger, change_to_delivery);
  }
  if (o.delivered && o.report) {
    std::lock_guard lock(mu_);
    last_report_ = o.report;
    last_report_at_ = o.finished;
    last_report_states_ = o.reported_by_state;
  }
  health_->Publish();
  notifier_->StatusChanged();
}

absl::StatusOr<brantix::v1::Drain> App::SetDrain(const brantix::v1::SetDrainRequest& request) {
  absl::StatusOr<brantix::v1::Drain> now =
      drain_.Set(request.on(), request.reason(),
                 std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  if (!now.ok()) {
    logx::Log().Error("the drain cannot be kept; nothing changed", {logx::Error(now.status())});
    return now;
  }
  logx::Log().Info(now->on() ? "drain on: no new VM is placed here" : "drain off",
                   {logx::String("reason", now->reason()), logx::String("source", "operator")});
  TellDrain();
  PublishPlacement();
  return now;
}

void App::PublishPlacement() {
  control_->SetServing(grpcx::kPlacementService, drain_.Refusal().empty());
}

void App::TellDrain() {
  const brantix::v1::Drain d = drain_.Now();
  brantix::v1::Event e;
  e.set_kind("drain");
  e.set_state(d.on() ? "on" : "off");
  e.set_reason(d.reason());
  e.set_detail(d.source());
  events_.Publish(std::move(e));
}

void App::PublishLibvirt(const std::string* unwell) {
  if (!cfg_.Health || !cfg_.Health->CheckLibvirt) return;
  std::lock_guard lock(libvirt_mu_);
  if (unwell != nullptr) libvirt_unwell_ = *unwell;
  control_->SetServing(grpcx::kLibvirtService, libvirt_unwell_.empty());
}

bool App::Alive() {
  auto watchdog = notifier_->Watchdog().value_or(std::chrono::seconds(30));
  bool collector = std::chrono::steady_clock::now() - collector_->LastHeartbeat() < watchdog / 2;
  return collector && control_->Responsive(std::chrono::seconds(1));
}

std::string App::Status() {
  std::string s = control_->health() == obs::Health::kServing ? "serving" : "not serving";
  std::optional<reporter::PassOutcome> last = collector_->Last();
  if (!last) return s + "; no pass yet";
  int domains = 0;
  for (const auto& [state, n] : last->reported_by_state) domains += n;
  if (last->delivered) {
    return absl::StrCat(s, "; last report ", Utc(last->finished), " delivered; ", domains,
                        " domains");
  }
  return absl::StrCat(s, "; last pass ", Utc(last->finished), " failed at ", last->failed_step);
}

std::shared_ptr<const App::Download> App::download() const {
  std::lock_guard lock(mu_);
  return download_;
}

bool App::Reload(const std::string& path) {
  std::lock_guard serial(reload_mu_);
  if (audit_) audit_->Reopen();  // moved away by a rotation tool: continued in a new file
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> warnings;
  absl::StatusOr<config::Loaded> next = LoadChecked(path, &warnings);
  for (const std::string& w : warnings) {
    logx::Log().Warn("configuration warning", {logx::String("warning", w)});
  }
  auto refuse = [&](const std::string& error) {
    logx::Log().Refused("configuration reload refused; the running configuration stays",
                        {logx::String("config", path), logx::String("error", error)});
    brantix::v1::Event e;
    e.set_kind("reload");
    e.set_code("refused");
    e.set_detail(error);
    events_.Publish(std::move(e));
    reload_ok_ = false;
    std::lock_guard lock(mu_);
    last_reload_.Clear();
    last_reload_.set_at_unix(std::chrono::system_clock::to_time_t(now));
    last_reload_.set_ok(false);
    last_reload_.set_error(error);
    return false;
  };
  if (!next.ok()) return refuse(std::string(next.status().message()));
  config::Config before;
  {
    std::lock_guard lock(mu_);
    before = running_;
  }
  // What a running agent takes is compared with what it took last; what waits for a start with
  // what it started with (so a key changed back is no change, and a pending one is told again).
  // Names are checked only against certificates the server asks for: without a client CA in
  // force (it changes at a start), new names would lock every caller out until then.
  const bool verifies_callers = cfg_.Grpc && !cfg_.Grpc->ClientCa.empty();
  auto waits = [&](const Change& c) {
    return c.at_next_start || (c.key == "[Grpc] client_names" && !verifies_callers);
  };
  std::vector<Change> changes;
  for (Change& c : Differences(before, next->config)) {
    if (!waits(c)) changes.push_back(std::move(c));
  }
  for (Change& c : Differences(cfg_, next->config)) {
    if (waits(c))
      changes.push_back({std::move(c.key), std::move(c.before), std::move(c.after), true});
  }
  std::string error;
  if (!Apply(*next, changes, &error)) return refuse(error);

  std::vector<std::string> changed, restart;
  for (const Change& c : changes) {
    if (c.at_next_start) {
      std::string warning = AtNextStart(c, next->origins);
      logx::Log().Warn(warning);
      restart.push_back(std::move(warning));
    } else {
      changed.push_back(c.key + ": " + c.before + " → " + c.after);
    }
  }
  logx::Log().Info("configuration reloaded",
                   {logx::Strings("config", next->files), logx::Strings("changed", changed)});
  {
    brantix::v1::Event e;
    e.set_kind("reload");
    e.set_code("taken");
    e.set_detail(changed.empty() ? "nothing changed" : absl::StrJoin(changed, "; "));
    events_.Publish(std::move(e));
  }
  reload_ok_ = true;
  reload_ok_at_ = std::chrono::duration<double>(now.time_since_epoch()).count();
  std::lock_guard lock(mu_);
  running_ = next->config;
  running_files_ = next->files;
  last_reload_.Clear();
  last_reload_.set_at_unix(std::chrono::system_clock::to_time_t(now));
  last_reload_.set_ok(true);
  for (std::string& c : changed) last_reload_.add_changed(std::move(c));
  for (std::string& r : restart) last_reload_.add_waiting_for_restart(std::move(r));
  return true;
}

bool App::Apply(const config::Loaded& loaded, const std::vector<Change>& changes,
                std::string* error) {
  const config::Config& next = loaded.config;
  auto changed = [&](std::string_view key) {
    return std::any_of(changes.begin(), changes.end(),
                       [&](const Change& c) { return c.key == key; });
  };
  auto any_changed = [&](std::string_view prefix, std::initializer_list<std::string_view> keys) {
    return std::any_of(keys.begin(), keys.end(), [&](std::string_view k) {
      return changed(std::string(prefix) + " " + std::string(k));
    });
  };
  const config::ReporterSection rep = next.Reporter.value_or(config::ReporterSection{});
  const config::GrpcSection grpc = next.Grpc.value_or(config::GrpcSection{});
  const config::ScriptDownloadSection dl =
      next.ScriptDownload.value_or(config::ScriptDownloadSection{});

  // First what can fail: the TLS files of the channels whose files changed (they passed the
  // check a moment ago, but files move).
  std::shared_ptr<tlsx::Source> report_source = client_tls_source_;
  std::shared_ptr<tlsx::ClientTls> report_tls = client_tls_;
  const bool report_tls_changed =
      any_changed("[Reporter]", {"tls_ca", "tls_cert", "tls_key", "tls_server_name"});
  if (report_tls_changed) {
    report_source = nullptr;
    report_tls = nullptr;
    if (auto files = ClientFiles(rep)) {
      absl::StatusOr<std::shared_ptr<tlsx::Source>> source = tlsx::Source::Open(*files);
      if (!source.ok()) return *error = std::string(source.status().message()), false;
      report_source = *source;
      report_tls = std::make_shared<tlsx::ClientTls>(report_source, rep.TlsServerName);
    }
  }
  std::shared_ptr<tlsx::Source> download_source = download()->tls;
  const bool download_tls_changed =
      any_changed("[ScriptDownload]", {"tls_ca", "tls_cert", "tls_key"});
  if (download_tls_changed) {
    download_source = nullptr;
    if (auto files = DownloadFiles(dl)) {
      absl::StatusOr<std::shared_ptr<tlsx::Source>> source = tlsx::Source::Open(*files);
      if (!source.ok()) return *error = std::string(source.status().message()), false;
      download_source = *source;
    }
  }

  // Then each part at once.
  if (changed("[Log] level")) {
    logx::Log().SetLevel(logx::getLevel(next.Log.value_or(config::LogSection{}).Level));
  }
  {
    std::lock_guard lock(mu_);
    client_tls_source_ = report_source;
    client_tls_ = report_tls;
  }
  if (report_tls_changed) tls_watcher_->Replace("report", report_source);
  if (download_tls_changed) tls_watcher_->Replace("download", download_source);
  {
    auto d = std::make_shared<const Download>(Download{dl.Url, download_source});
    std::lock_guard lock(mu_);
    download_ = std::move(d);
  }
  per_domain_ = next.Metrics && next.Metrics->PerDomain;
  max_domains_ = next.Metrics ? next.Metrics->MaxDomains : config::MetricsSection{}.MaxDomains;
  collector_->reporter().Configure(ReporterSettings(next, client_tls_, endpoint_ != nullptr));
  if (changed("[Reporter] interval")) collector_->SetInterval(std::chrono::seconds(rep.Interval));
  if (changed("[Reporter] on_change")) {
    collector_->SetOnChange(rep.OnChange);
    // Changes are seen from now on: a watch when the start had none.
    if (rep.OnChange && !host_watch_ && !late_watch_) {
      late_watch_ = std::make_unique<reporter::HostWatch>(
          std::vector<std::string>{env_.reporter.domain_dir, env_.reporter.state_dir},
          [c = collector_.get()](const reporter::HostChanges& what) { c->Changed(what); });
      if (absl::Status s = late_watch_->Start(); !s.ok()) {
        logx::Log().Warn("changes on the host wait for the periodic pass: no watch",
                         {logx::Error(s)});
      }
    }
  }
  if (any_changed("[Grpc]", {"max_calls", "max_queued", "max_power_calls", "max_power_queued"})) {
    grpcx::ServerLimits l = ControlLimits(sys::ReadLimits(), reserved_tasks_, CallBoundsOf(grpc));
    control_->SetCallLimits(l.calls, l.power);
  }
  control_->SetReplay(std::chrono::seconds(grpc.ReplaySeconds));
  control_->SetFinishAbandoned(grpc.FinishAbandoned);
  if (!changed("[Grpc] client_names") || (cfg_.Grpc && !cfg_.Grpc->ClientCa.empty())) {
    control_->SetClientNames(grpc.ClientNames);
  }
  return true;
}

namespace {

const char* HealthName(obs::Health h) {
  switch (h) {
    case obs::Health::kServing:
      return "SERVING";
    case obs::Health::kNotServing:
      return "NOT_SERVING";
    case obs::Health::kStarting:
      return "STARTING";
    case obs::Health::kStopped:
      return "STOPPED";
  }
  return "UNKNOWN";
}

int64_t UnixOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void App::FillHost(brantix::v1::Host* host) {
  std::shared_ptr<const reporter::PlacementFacts> facts = collector_->reporter().Facts();
  if (facts->pool.ok()) {
    host->mutable_pool()->set_path(facts->pool_path);
    host->mutable_pool()->set_free_bytes(facts->pool->free_bytes);
    host->mutable_pool()->set_total_bytes(facts->pool->total_bytes);
  }
  if (checks_) {
    if (std::optional<HealthChecks::LibvirtAnswer> l = checks_->libvirt()) {
      host->mutable_libvirt()->set_answered(l->answered);
      host->mutable_libvirt()->set_seconds(l->seconds);
      host->mutable_libvirt()->set_error(l->error);
    }
  }
  for (const reporter::HugePages& p : facts->huge_pages) {
    brantix::v1::HugePages* h = host->add_huge_pages();
    h->set_node(p.node);
    h->set_size_kib(p.size_kib);
    h->set_total(p.total);
    h->set_free(p.free);
  }
  host->set_cpu_model(facts->cpu_model);
  for (const std::string& f : facts->cpu_flags) host->add_cpu_flags(f);
}

void App::FillStatus(const brantix::v1::StatusRequest& request, brantix::v1::StatusResponse* out) {
  out->set_version(Version);
  out->set_commit(Commit);
  out->set_started_unix(UnixOf(started_at_));
  out->set_pid(static_cast<int32_t>(getpid()));
  config::Config running;
  {
    std::lock_guard lock(mu_);
    running = running_;
    for (const std::string& f : running_files_) out->add_config_files(f);
    *out->mutable_last_reload() = last_reload_;
    if (last_report_) {
      brantix::v1::LastReport* r = out->mutable_last_report();
      r->set_delivered_unix(UnixOf(last_report_at_));
      for (const auto& [state, n] : last_report_states_)
        (*r->mutable_domains_by_state())[state] = n;
      r->set_bytes(static_cast<int64_t>(last_report_->size()));
      if (request.last_report()) r->set_report(*last_report_);
    }
  }
  const obs::Health control = control_->health();
  const reporter::Collector::Standing standing = collector_->Now();
  const obs::Health collector = standing.health;
  out->set_health(control == obs::Health::kServing && collector == obs::Health::kServing
                      ? "SERVING"
                      : "NOT_SERVING");
  auto* c = out->add_components();
  c->set_name("control server");
  c->set_health(HealthName(control));
  if (control != obs::Health::kServing) c->set_reason("the control port is not serving");
  c = out->add_components();
  c->set_name("collector");
  c->set_health(HealthName(collector));
  c->set_reason(standing.reason);
  c = out->add_components();
  c->set_name("placement");
  *out->mutable_drain() = drain_.Now();
  const std::string refusal = DrainState::RefusalOf(out->drain());
  c->set_health(refusal.empty() ? "SERVING" : "NOT_SERVING");
  c->set_reason(refusal);
  if (cfg_.Health && cfg_.Health->CheckLibvirt) {
    c = out->add_components();
    c->set_name("libvirt");
    std::lock_guard lock(libvirt_mu_);
    c->set_health(libvirt_unwell_.empty() ? "SERVING" : "NOT_SERVING");
    c->set_reason(libvirt_unwell_);
  }
  FillHost(out->mutable_host());

  if (const std::optional<reporter::PassOutcome>& last = standing.last) {
    brantix::v1::Pass* p = out->mutable_last_pass();
    p->set_trigger(last->trigger);
    p->set_finished_unix(UnixOf(last->finished));
    p->set_duration_seconds(std::chrono::duration<double>(last->duration).count());
    p->set_delivered(last->delivered);
    p->set_failed_step(last->failed_step);
    p->set_error(last->error);
    int reported = 0, left_out = 0;
    for (const auto& [state, n] : last->reported_by_state) reported += n;
    for (const auto& [why, n] : last->left_out) left_out += n;
    p->set_domains_reported(reported);
    p->set_domains_left_out(left_out);
    p->set_domains_stale(last->stale);
    p->set_failed_in_a_row(standing.failed_in_a_row);
  }
  out->mutable_calls()->set_running(control_->running());
  out->mutable_calls()->set_queued(control_->queued());
  out->mutable_calls()->set_power_running(control_->running(grpcx::Lane::kPower));
  out->mutable_calls()->set_power_queued(control_->queued(grpcx::Lane::kPower));
  out->mutable_calls()->set_waiting_for_vm(control_->waiting_for_vm());

  auto certificates = [out](const char* channel, const tlsx::Source* source) {
    if (source == nullptr) return;
    std::shared_ptr<const tlsx::Material> m = source->Current();
    if (!m) return;
    if (!m->cert.empty()) {
      auto* cert = out->add_certificates();
      cert->set_channel(channel);
      cert->set_which("cert");
      cert->set_subject(m->cert_info.subject);
      cert->set_not_after_unix(UnixOf(m->cert_info.not_after));
    }
    if (!m->ca.empty()) {
      auto* ca = out->add_certificates();
      ca->set_channel(channel);
      ca->set_which("ca");
      ca->set_subject(m->ca_info.subject);
      ca->set_not_after_unix(UnixOf(m->ca_info.not_after));
    }
  };
  certificates("control", server_tls_source_.get());
  std::shared_ptr<tlsx::Source> report_source;
  {
    std::lock_guard lock(mu_);
    report_source = client_tls_source_;
  }
  certificates("report", report_source.get());
  certificates("download", download()->tls.get());

  const grpcx::ServerLimits limits = control_->limits();
  const config::GrpcSection grpc = running.Grpc.value_or(config::GrpcSection{});
  const config::ReporterSection rep = running.Reporter.value_or(config::ReporterSection{});
  brantix::v1::Limits* l = out->mutable_limits();
  l->set_max_calls(limits.calls.max_running);
  l->set_max_queued(limits.calls.max_queued);
  l->set_max_power_calls(limits.power.max_running);
  l->set_max_power_queued(limits.power.max_queued);
  l->set_replay_seconds(grpc.ReplaySeconds);
  l->set_interval_seconds(
      std::chrono::duration_cast<std::chrono::seconds>(collector_->interval()).count());
  l->set_keep_stale_passes(static_cast<int32_t>(rep.KeepStalePasses));
  l->set_finish_abandoned(grpc.FinishAbandoned);
  l->set_on_change(rep.OnChange);
  out->set_log_level(std::string(logx::LevelName(logx::Log().level())));
  out->set_report_addr(rep.Addr);
  out->set_listen(grpcx::ListenAddress(listen_host_, control_->port()));
}

}  // namespace brantix::app
