#include "app/app.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "app/domain_metrics.h"
#include "app/sizing.h"
#include "app/tls_config.h"
#include "pkg/logx/async.h"
#include "pkg/logx/logger.h"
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

App::App(const config::Config& cfg, std::vector<std::string> config_files, Environment env)
    : cfg_(cfg), config_files_(std::move(config_files)), env_(env) {
  std::tie(process_, cancel_process_) = ctx::WithCancel(ctx::Background());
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
  handlers_ = std::make_unique<control::Handlers>(
      env_.control,
      [url = cfg_.ScriptDownload ? cfg_.ScriptDownload->Url : std::string(),
       tls = download_tls_source_] {
        return control::DownloadChannel(url, tls ? tls->Current() : nullptr);
      },
      *runner_, control::kCommandTimeout, observer, &new_work_);

  notifier_ = std::make_unique<sdnotify::Notifier>(
      sdnotify::Notifier::Probes{[this] { return Alive(); }, [this] { return Status(); }});
  const sys::Limits host = sys::ReadLimits();
  control_ = std::make_unique<grpcx::ControlServer>(
      grpcx::ControlServer::Options{
          .host = grpc.Host,
          .port = static_cast<int>(grpc.Port),
          .limits = ControlLimits(host, grpc.MaxCalls, grpc.MaxQueued),
          .credentials = server_tls_ ? server_tls_->credentials() : nullptr,
          .client_names = grpc.ClientNames,
          .replay = std::chrono::seconds(grpc.ReplaySeconds),
          .finish_abandoned = grpc.FinishAbandoned,
          .vm_of_domain =
              [dir = env_.reporter.domain_dir](const std::string& domain) {
                return reporter::DomainUuid(dir, domain);
              }},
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
                .heartbeat = std::move(heartbeat)});
      },
      process_, collector);
  collector_->OnPass([this](const reporter::PassOutcome& o) { OnPass(o); });
  if (endpoint_) AddLiveMetrics();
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
  health_ = std::make_unique<HealthPublisher>(
      *control_, *collector_,
      std::clamp<std::chrono::steady_clock::duration>(interval / 2, std::chrono::seconds(1),
                                                      std::chrono::seconds(30)));

  // The notifier first and so last to stop. The control server before the rest: a port that
  // cannot be listened on ends the start before anything else runs. The host watch before the
  // collector, so that a change during the first pass is seen (without the watch, changes are
  // seen at the next interval).
  lifecycle_.Add(notifier_.get(), false);
  lifecycle_.Add(control_.get(), true);
  if (host_watch_) lifecycle_.Add(host_watch_.get(), false);
  lifecycle_.Add(collector_.get(), true);
  if (endpoint_) lifecycle_.Add(endpoint_.get(), true);
  lifecycle_.Add(tls_watcher_.get(), false);
  lifecycle_.Add(health_.get(), true);
}

App::~App() { Stop(); }

void App::AddLiveMetrics() {
  metrics::Metrics& m = *metrics_;
  grpcx::ControlServer* c = control_.get();
  m.Live("brantix_control_calls_running", "Control calls running now.", false, {},
         [c] { return c->running(); });
  m.Live("brantix_control_calls_queued", "Control calls waiting for a place now.", false, {},
         [c] { return c->queued(); });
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
  if (cfg_.Metrics && cfg_.Metrics->PerDomain) {
    m.Sampled([this] {
      return DomainFamilies(*collector_->reporter().Samples(),
                            static_cast<size_t>(cfg_.Metrics->MaxDomains), env_.reporter.proc);
    });
  }
  m.Live("brantix_disk_reads_stuck",
         "Disk image reads left behind, stuck in the kernel (at most 2; past that, reads fail at "
         "once).",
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
  logx::Log().Info(
      "started",
      {logx::String("version", Version), logx::String("commit", Commit),
       logx::Strings("config", config_files_),
       logx::String("listen", grpcx::ListenAddress(grpc.Host, control_->port())),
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
  notifier_->Stopping();
  // From here on no control call starts a program or a download, and calls waiting for their
  // turn are answered; those running finish.
  control_->RefuseNewCalls();
  new_work_.Close();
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
  health_->Publish();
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

}  // namespace brantix::app
