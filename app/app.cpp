/*
 * Builds the agent from its configuration and ties its components together with callbacks. The
 * constructor creates them in dependency order, but starts none; it registers them with the
 * lifecycle, whose order decides how they start and stop. Control calls go from the server to the
 * handlers and their program runner, while the collector's passes come back through OnPass, which
 * feeds the metrics, the last report, the health and the systemd status. Domain names learned by
 * the collector reach the control side through a shared index, and domain changes through a shared
 * event log. Several callbacks refer to components created further down, so none may run before
 * the constructor has ended.
 */
#include "app/app.h"

#include <unistd.h>

#include <algorithm>

#include "app/domain_metrics.h"
#include "app/sizing.h"
#include "app/tls_config.h"
#include "center/reporter/pyhost.h"
#include "pkg/calls/vm_key.h"
#include "pkg/logx/async.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/address.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/limits.h"
#include "pkg/sys/thread.h"
#include "version.h"

namespace brantix::app {

reporter::Reporter::Settings ReporterSettings(const config::Config& cfg,
                                              std::shared_ptr<tlsx::ClientTls> tls,
                                              bool metrics_served) {
  const config::ReporterSection rep = cfg.Reporter.value_or(config::ReporterSection{});
  // Per-domain samples need both a served endpoint and PerDomain: with PerDomain set but no
  // endpoint, samples is false.
  return {.report_addr = rep.Addr,
          .ip = rep.Ip,
          .tls = std::move(tls),
          .in_process_disks = rep.OnChange,
          .keep_stale_passes = static_cast<int>(rep.KeepStalePasses),
          .reserved_mem_mib = static_cast<uint64_t>(rep.ReservedMemMib),
          .samples = metrics_served && cfg.Metrics && cfg.Metrics->PerDomain};
}

sys::Host ListenHost(const config::GrpcSection& grpc) {
  return sys::ParseHost(grpc.Host).value_or(sys::Host{});
}

namespace {

// The environment, with the processors this process may run on counted now (at the start)
// unless it gives them.
Environment Counted(Environment env) {
  // A count given by the caller is kept, so a test can fix the number of processors.
  if (!env.reporter.processors) env.reporter.processors = reporter::getPhysicalCPUCores();
  return env;
}

}  // namespace

// The initializers may read cfg_ because the class declares it first; members are set in the order
// of declaration, not of this list.
App::App(const config::Config& cfg, std::vector<std::string> config_files, Environment env)
    : cfg_(cfg),
      listen_host_(ListenHost(cfg.Grpc.value_or(config::GrpcSection{}))),
      config_files_(std::move(config_files)),
      env_(Counted(std::move(env))),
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

  // Created even without an endpoint, because the certificate watcher below writes to it in either
  // case.
  metrics_ = std::make_unique<metrics::Metrics>(Version, Commit);
  if (cfg_.Metrics && !cfg_.Metrics->Addr.empty()) {
    endpoint_ = std::make_unique<metrics::Endpoint>(cfg_.Metrics->Addr, *metrics_);
  }
  // Without an endpoint nobody reads the metrics: the components record nothing.
  obs::Observer& observer = endpoint_ ? static_cast<obs::Observer&>(*metrics_) : obs::NoObserver();
  // The handlers, the guest info asker and the health checks share this runner, and with it the
  // gate new_work_. The collector's runner has no gate.
  runner_ = std::make_unique<cmd_client::ProcessRunner>(observer, &new_work_);
  collector_runner_ = std::make_unique<cmd_client::ProcessRunner>(observer);
  // A constructor cannot return an error, so the outcome is kept in setup_. This comes before
  // download_, the server's credentials and the watcher's list, which read the TLS members.
  setup_ = SetUpTls();
  // No component has been started yet, so the members guarded by mu_ are set here without it.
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
    // Any value other than exactly "optional", an empty one included, passes true here.
    signatures_ = std::make_unique<control::Signatures>(dl.AllowedSigners,
                                                        dl.Signatures != "optional", observer);
  }
  // The channel is made by a callback instead of being fixed here, so that a reload can change it
  // under the same handlers. Without an allowed-signers file signatures_.get() is null.
  handlers_ = std::make_unique<control::Handlers>(
      env_.control,
      [this] {
        // One snapshot supplies both address and TLS, so a reload in between cannot mix the
        // address of one configuration with the files of another.
        std::shared_ptr<const Download> d = download();
        return control::DownloadChannel(d->url, d->tls ? d->tls->Current() : nullptr);
      },
      *runner_, control::kCommandTimeout, observer, &new_work_, signatures_.get());

  // Alive reads collector_ and control_, which are still null at this point. The notifier itself
  // must exist before the collector's options are filled in, as they take the heartbeat from its
  // watchdog period.
  notifier_ = std::make_unique<sdnotify::Notifier>(
      sdnotify::Notifier::Probes{[this] { return Alive(); }, [this] { return Status(); }},
      &sys::RealClock(), env_.loop);
  const sys::Limits host = sys::ReadLimits();
  if (cfg_.Audit && !cfg_.Audit->File.empty()) {
    audit_ = std::make_unique<grpcx::AuditTrail>(grpcx::AuditTrail::Options{
        .file = cfg_.Audit->File, .refuse = cfg_.Audit->OnFailure != "continue"});
  }
  // Computed before the control server, whose limits take it into account.
  reserved_tasks_ = ReservedTasks(GrpcProcessors(), endpoint_ != nullptr);
  guest_info_ = std::make_unique<GuestInfoAsker>(
      GuestInfoAsker::Options{.virsh = env_.control.virsh,
                              .key_of =
                                  [index = &domain_index_](const std::string& vm) {
                                    // The index is looked up at the time of the request, so a name
                                    // resolves as the index stands then, not as it stood at
                                    // construction.
                                    return calls::VmKey(vm, [index](const std::string& name) {
                                      return index->UuidOf(name);
                                    });
                                  }},
      *runner_);
  // The parent context is the background one, not process_: cancelling the collector's context
  // leaves control calls running, and CancelCalls is the way to end those.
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
          .events = &events_,
          .loop = env_.loop},
      *handlers_, ctx::Background(), observer);

  reporter::Collector::Options collector{
      .interval = interval, .clock = env_.clock, .on_change = rep.OnChange};
  // The loop shows it is alive four times per watchdog period.
  if (notifier_->Watchdog()) collector.heartbeat = *notifier_->Watchdog() / 4;
  // The factory may be called after the constructor has returned, so its body uses members only. A
  // constructor local such as rep or interval, captured by [&], would dangle there.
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
  // OnPass uses health_, which is created further down; this is sound only because the collector
  // is not started here.
  collector_->OnPass([this](const reporter::PassOutcome& o) { OnPass(o); });
  if (endpoint_) AddLiveMetrics();
  if (endpoint_ && audit_) {
    // Read at scrape time. The endpoint is declared after audit_ and is therefore destroyed before
    // it.
    grpcx::AuditTrail* a = audit_.get();
    metrics_->Live("brantix_audit_lines_lost_total",
                   "Audit lines that could not be written (the calls ran: on_failure = "
                   "\"continue\", or the call was refused).",
                   true, {}, [a] { return static_cast<double>(a->lost()); });
  }
  if (rep.OnChange) {
    host_watch_ = std::make_unique<reporter::HostWatch>(
        std::vector<std::string>{env_.reporter.domain_dir, env_.reporter.state_dir},
        [c = collector_.get()](const reporter::HostChanges& what) { c->Changed(what); }, env_.loop);
  }

  // Channels without TLS are left out, so they get no expiry series; the list may be empty.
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
        // Certificate and CA are reported separately: a channel with only a CA file sets just the
        // "ca" value.
        if (!t.cert.empty()) m->CertificateExpiry(channel, "cert", seconds(t.cert_info.not_after));
        if (!t.ca.empty()) m->CertificateExpiry(channel, "ca", seconds(t.ca_info.not_after));
      },
      env_.loop);
  // One of the three checks is enough. A [Health] table with no folder, a minimum of 0 and no
  // libvirt check leaves checks_ null, and it is then not registered below.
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
            .libvirt_changed = [this](const std::string& unwell) { PublishLibvirt(&unwell); },
            .clock = &sys::RealClock(),
            .loop = env_.loop},
        *runner_, drain_,
        [this] {
          // The health is published before the event, so that whoever reacts to the event finds
          // the new placement state.
          PublishPlacement();
          TellDrain();
        },
        observer);
  }
  // Half the interval, in whole seconds, kept within 1 to 30 s: an interval of 1 s gives 0 and is
  // raised to 1 s, 20 s gives 10 s, and 3600 s gives 1800 s, cut to 30 s.
  health_ = std::make_unique<HealthPublisher>(
      *control_, *collector_,
      std::clamp<std::chrono::steady_clock::duration>(interval / 2, std::chrono::seconds(1),
                                                      std::chrono::seconds(30)),
      env_.loop);

  // The notifier first and so last to stop. The metrics endpoint and the control server before
  // the rest: a port that cannot be listened on ends the start before anything else runs. The host
  // watch before the collector, so that a change during the first pass is seen (without the watch,
  // changes are seen at the next interval).
  lifecycle_.OnStopping([this] { Stopping(); });
  // The flag says whether the component is required: with true, its failure to start ends the
  // whole start.
  lifecycle_.Add(notifier_.get(), false);
  if (endpoint_) lifecycle_.Add(endpoint_.get(), true);
  lifecycle_.Add(control_.get(), true);
  if (host_watch_) lifecycle_.Add(host_watch_.get(), false);
  lifecycle_.Add(collector_.get(), true);
  lifecycle_.Add(tls_watcher_.get(), false);
  lifecycle_.Add(health_.get(), true);
  if (checks_) lifecycle_.Add(checks_.get(), false);
}

// Stopping must come before the members are destroyed: host_watch_ is declared before collector_
// and so outlives it, yet its callback holds a plain pointer to the collector.
App::~App() { Stop(); }

// Handles the end of a pass, delivered or not. A failed pass leaves the last report as it was, but
// still counts in the metrics under its failed step and refreshes the health and the status line.
void App::OnPass(const reporter::PassOutcome& o) {
  if (endpoint_) {
    metrics_->CollectorPass(o.delivered ? "reported" : o.failed_step,
                            std::chrono::duration<double>(o.duration).count(), o.reported_by_state,
                            o.left_out,
                            std::chrono::duration<double>(o.finished.time_since_epoch()).count());
    // Stays empty unless the pass was delivered and a change led to it. A change of age 2 s and a
    // pass of 0.5 s give 2.5 s.
    std::optional<double> change_to_delivery;
    if (o.delivered && o.change_age) {
      change_to_delivery = std::chrono::duration<double>(*o.change_age + o.duration).count();
    }
    metrics_->PassTrigger(o.trigger, change_to_delivery);
  }
  if (o.delivered && o.report) {
    // The three values change under one lock so that a reader never sees the bytes of one pass
    // with the time of another. The lock ends with this block and is not held during the calls
    // below.
    std::lock_guard lock(mu_);
    last_report_ = o.report;
    last_report_at_ = o.finished;
    last_report_states_ = o.reported_by_state;
  }
  health_->Publish();
  notifier_->StatusChanged();
}

// A null `unwell` publishes the stored verdict again; a pointer to an empty string records that
// libvirt is well. SetServing is called under the lock, so two callers cannot publish in a
// different order than they stored.
void App::PublishLibvirt(const std::string* unwell) {
  if (!cfg_.Health || !cfg_.Health->CheckLibvirt) return;
  std::lock_guard lock(libvirt_mu_);
  if (unwell != nullptr) libvirt_unwell_ = *unwell;
  control_->SetServing(grpcx::kLibvirtService, libvirt_unwell_.empty());
}

// The heartbeat may be at most half a watchdog period old, which is two beats. With a period of 30
// s, also the value taken when there is no watchdog, the beat is due every 7.5 s and the limit is
// 15 s, so one late beat does not stop the pings.
bool App::Alive() {
  auto watchdog = notifier_->Watchdog().value_or(std::chrono::seconds(30));
  bool collector = sys::SteadyNow() - collector_->LastHeartbeat() < watchdog / 2;
  return collector && control_->Responsive(std::chrono::seconds(1));
}

// Only the pointer is copied under the lock. The object is const, so the caller can read it
// unlocked, and it lives as long as the caller holds it, even once download_ points elsewhere.
std::shared_ptr<const App::Download> App::download() const {
  std::lock_guard lock(mu_);
  return download_;
}

}  // namespace brantix::app
