#include "app/app.h"

#include <tuple>

#include "absl/strings/str_cat.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/limits.h"
#include "version.h"

namespace brantix::app {
namespace {

std::string Utc(std::chrono::system_clock::time_point t) {
  return logx::FormatTime(std::chrono::system_clock::to_time_t(t));
}

}  // namespace

App::App(ctx::Context context, const config::Config& cfg, config::HostPaths paths)
    : ctx_(std::move(context)),
      cancel_(ctx_.Cancel),
      cfg_(cfg),
      paths_(std::move(paths)),
      interval_(cfg.Reporter ? cfg.Reporter->Interval : 0) {}

App::~App() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (health_.joinable()) health_.join();
}

absl::StatusOr<std::function<void()>> App::Start() {
  metrics_ = std::make_unique<metrics::Metrics>(Version, Commit);
  if (cfg_.Metrics && !cfg_.Metrics->Addr.empty()) {
    endpoint_ = std::make_unique<metrics::Endpoint>(cfg_.Metrics->Addr, *metrics_);
  }
  // Without an endpoint nobody reads the metrics: the parts record nothing.
  obs::Observer& observer = endpoint_ ? static_cast<obs::Observer&>(*metrics_) : obs::NoObserver();
  handlers_ = std::make_unique<control::Handlers>(
      paths_,
      [url = cfg_.ScriptDownload ? cfg_.ScriptDownload->Url : std::string()] { return url; },
      control::kCommandTimeout, observer);
  const config::GrpcSection grpc = cfg_.Grpc.value_or(config::GrpcSection{});
  const sys::Limits host = sys::ReadLimits();
  const grpcx::ServerLimits limits = grpcx::DefaultLimits(host, grpc.MaxCalls, grpc.MaxQueued);
  control_ =
      std::make_unique<grpcx::ControlServer>(grpc, *handlers_, ctx::Background(), observer, limits);
  notifier_ = std::make_unique<sdnotify::Notifier>(
      sdnotify::Notifier::Probes{[this] { return Alive(); }, [this] { return Status(); }});
  auto reporter = reporter::NewReporter(ctx_, paths_, cfg_.Reporter ? cfg_.Reporter->Addr : "");
  reporter->SetObserver(observer);
  if (pass_hook_) reporter->SetPassHook(pass_hook_);
  // The loop shows it is alive four times per watchdog period.
  if (notifier_->Watchdog()) reporter->SetHeartbeat(*notifier_->Watchdog() / 4);
  if (absl::Status s = SetUpTls(*reporter); !s.ok()) return s;
  collector_ = std::make_unique<reporter::Collector>(std::move(reporter), interval_);
  collector_->OnPass([this](const reporter::PassOutcome& o) { OnPass(o); });

  // The control server first: the agent is serving once Start returns.
  if (absl::Status s = control_->Start(); !s.ok()) return s;
  logx::Log().Info("started",
                   {logx::String("version", Version), logx::String("commit", Commit),
                    logx::String("listen", grpcx::ListenAddress(grpc)),
                    logx::String("report", cfg_.Reporter ? cfg_.Reporter->Addr : ""),
                    logx::Int("interval", interval_.count()),
                    logx::String("metrics", cfg_.Metrics ? cfg_.Metrics->Addr : ""),
                    logx::Int("maxCalls", limits.calls.max_running),
                    logx::Int("maxQueued", limits.calls.max_queued),
                    logx::Int("descriptors", static_cast<int64_t>(host.descriptors)),
                    logx::Int("tasks", host.tasks ? static_cast<int64_t>(*host.tasks) : -1)});
  if (absl::Status s = collector_->Start(); !s.ok()) {
    control_->Stop();
    return s;
  }
  if (endpoint_) {
    if (absl::Status s = endpoint_->Start(); !s.ok()) {
      cancel_();
      control_->Stop();
      collector_->Stop();
      return s;
    }
  }
  if (absl::Status s = tls_watcher_->Start(); !s.ok()) {
    logx::Log().Error("certificate files are not watched", {logx::Error(s)});
  }
  UpdateHealth();
  health_ = std::thread([this] { HealthLoop(); });
  (void)notifier_->Start();
  notifier_->Ready();
  return std::function<void()>([this] { Cleanup(); });
}

absl::Status App::SetUpTls(reporter::Reporter& reporter) {
  std::vector<tlsx::Watcher::Watched> watched;
  if (auto files = cfg_.Grpc ? tlsx::ServerFiles(*cfg_.Grpc) : std::nullopt) {
    absl::StatusOr<std::shared_ptr<tlsx::Source>> source = tlsx::Source::Open(*files);
    if (!source.ok()) return source.status();
    server_tls_source_ = *source;
    absl::StatusOr<std::unique_ptr<tlsx::ServerTls>> tls =
        tlsx::ServerTls::Create(server_tls_source_, cfg_.Grpc->ClientNames);
    if (!tls.ok()) return tls.status();
    server_tls_ = *std::move(tls);
    control_->SetCredentials(server_tls_->credentials());
    watched.push_back({"control", server_tls_source_});
  }
  if (auto files = cfg_.Reporter ? tlsx::ClientFiles(*cfg_.Reporter) : std::nullopt) {
    absl::StatusOr<std::shared_ptr<tlsx::Source>> source = tlsx::Source::Open(*files);
    if (!source.ok()) return source.status();
    client_tls_source_ = *source;
    reporter.SetTls(
        std::make_shared<tlsx::ClientTls>(client_tls_source_, cfg_.Reporter->TlsServerName));
    watched.push_back({"report", client_tls_source_});
  }
  // Without TLS anywhere the log stays as it always was.
  if (!watched.empty()) {
    tlsx::LogChannel("control", server_tls_source_.get());
    tlsx::LogChannel("report", client_tls_source_.get());
  }
  tls_watcher_ = std::make_unique<tlsx::Watcher>(std::move(watched));
  return absl::OkStatus();
}

void App::Cleanup() {
  // Everyone watching learns first that the agent is going.
  control_->SetServing(grpcx::kControlService, false);
  control_->SetServing(grpcx::kCollectorService, false);
  control_->SetServing("", false);
  notifier_->Stopping();
  cancel_();
  control_->Stop();
  collector_->Stop();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (health_.joinable()) health_.join();
  if (endpoint_) endpoint_->Stop();
  tls_watcher_->Stop();
  notifier_->Stop();
}

void App::OnPass(const reporter::PassOutcome& o) {
  if (endpoint_) {
    metrics_->CollectorPass(o.delivered ? "reported" : o.failed_step,
                            std::chrono::duration<double>(o.duration).count(), o.reported_by_state,
                            o.left_out,
                            std::chrono::duration<double>(o.finished.time_since_epoch()).count());
  }
  UpdateHealth();
}

void App::UpdateHealth() {
  bool control = control_->health() == obs::Health::kServing;
  bool collector = collector_->health() == obs::Health::kServing;
  control_->SetServing(grpcx::kCollectorService, collector);
  control_->SetServing("", control && collector);
}

// The time-based part of the collector's health (no delivered report for three intervals) needs
// no pass to happen: look again now and then.
void App::HealthLoop() {
  auto period = std::clamp<std::chrono::steady_clock::duration>(
      interval_ / 2, std::chrono::seconds(1), std::chrono::seconds(30));
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, period, [this] { return stopping_; })) {
    lock.unlock();
    UpdateHealth();
    lock.lock();
  }
}

bool App::Alive() {
  auto watchdog = notifier_->Watchdog().value_or(std::chrono::seconds(30));
  bool collector =
      std::chrono::steady_clock::now() - collector_->reporter().LastHeartbeat() < watchdog / 2;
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

std::unique_ptr<App> NewApp() {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  ctx::Context context = ctx::NewContext(c, cancel);
  return std::make_unique<App>(std::move(context), config::New(), config::HostPaths{});
}

}  // namespace brantix::app
