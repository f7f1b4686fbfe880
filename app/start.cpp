// The App's start and stop: the TLS material it serves and dials with, the start line, the stop's
// order, and the hint a refused listen gets.
#include <cerrno>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "app/app.h"
#include "app/tls_config.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/address.h"
#include "pkg/sys/errors.h"
#include "version.h"

namespace brantix::app {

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

std::string AddressSource(const config::ReporterSection& reporter, const reporter::Paths& paths) {
  if (reporter.Ip.empty()) return "ListenAddress of " + paths.sshd_config;
  if (reporter.Ip == config::kAutoIp) {
    return "auto: the local address of the route to " + reporter.Addr;
  }
  return reporter.Ip + " ([Reporter] ip)";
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

// The stop's first stage, before any component stops.
void App::Stopping() {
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
  guest_info_->Stop();  // a guest that is slow to answer does not hold the stop
}

void App::Stop() {
  if (stopped_) return;
  stopped_ = true;
  lifecycle_.Stop();  // the stopping stage, then the components in reverse (a reload's watch first)
  cancel_process_();
}

}  // namespace brantix::app
