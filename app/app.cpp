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
#include "pkg/sys/clock.h"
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
      env_(std::move(env)),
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
  absl::StatusOr<brantix::v1::Drain> now = drain_.Set(
      request.on(), request.reason(), std::chrono::system_clock::to_time_t(sys::WallNow()));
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
  bool collector = sys::SteadyNow() - collector_->LastHeartbeat() < watchdog / 2;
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
  const auto now = sys::WallNow();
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

}  // namespace brantix::app
