#include "config/keys.h"

#include "absl/strings/str_join.h"

namespace brantix::config {
namespace {

std::string Text(bool b) { return b ? "true" : "false"; }
std::string Text(int64_t v) { return std::to_string(v); }
std::string Text(const std::optional<int64_t>& v) {
  return v ? std::to_string(*v) : "(as the limits allow)";
}
std::string Text(const std::string& s) { return "\"" + s + "\""; }
std::string Text(const std::vector<std::string>& v) {
  std::vector<std::string> quoted;
  quoted.reserve(v.size());
  for (const std::string& s : v) quoted.push_back(Text(s));
  return "[" + absl::StrJoin(quoted, ", ") + "]";
}

}  // namespace

const std::vector<Key>& Keys() {
  static const auto* keys = new std::vector<Key>{
      {"Log", "file", true,
       [](const Config& c) { return Text(c.Log.value_or(LogSection{}).File); }},
      {"Log", "level", false,
       [](const Config& c) { return Text(c.Log.value_or(LogSection{}).Level); }},
      {"Reporter", "addr", false,
       [](const Config& c) { return Text(c.Reporter.value_or(ReporterSection{}).Addr); }},
      {"Reporter", "interval", false,
       [](const Config& c) { return Text(c.Reporter.value_or(ReporterSection{}).Interval); }},
      {"Reporter", "tls_ca", false,
       [](const Config& c) { return Text(c.Reporter.value_or(ReporterSection{}).TlsCa); }},
      {"Reporter", "tls_cert", false,
       [](const Config& c) { return Text(c.Reporter.value_or(ReporterSection{}).TlsCert); }},
      {"Reporter", "tls_key", false,
       [](const Config& c) { return Text(c.Reporter.value_or(ReporterSection{}).TlsKey); }},
      {"Reporter", "tls_server_name", false,
       [](const Config& c) { return Text(c.Reporter.value_or(ReporterSection{}).TlsServerName); }},
      {"Reporter", "ip", false,
       [](const Config& c) { return Text(c.Reporter.value_or(ReporterSection{}).Ip); }},
      {"Reporter", "on_change", false,
       [](const Config& c) { return Text(c.Reporter.value_or(ReporterSection{}).OnChange); }},
      {"Reporter", "keep_stale_passes", false,
       [](const Config& c) {
         return Text(c.Reporter.value_or(ReporterSection{}).KeepStalePasses);
       }},
      {"Reporter", "reserved_mem_mib", false,
       [](const Config& c) { return Text(c.Reporter.value_or(ReporterSection{}).ReservedMemMib); }},
      {"Grpc", "host", true,
       [](const Config& c) { return Text(c.Grpc.value_or(GrpcSection{}).Host); }},
      {"Grpc", "port", true,
       [](const Config& c) { return Text(c.Grpc.value_or(GrpcSection{}).Port); }},
      {"Grpc", "tls_cert", true,
       [](const Config& c) { return Text(c.Grpc.value_or(GrpcSection{}).TlsCert); }},
      {"Grpc", "tls_key", true,
       [](const Config& c) { return Text(c.Grpc.value_or(GrpcSection{}).TlsKey); }},
      {"Grpc", "client_ca", true,
       [](const Config& c) { return Text(c.Grpc.value_or(GrpcSection{}).ClientCa); }},
      {"Grpc", "client_names", false,
       [](const Config& c) { return Text(c.Grpc.value_or(GrpcSection{}).ClientNames); }},
      {"Grpc", "max_calls", false,
       [](const Config& c) { return Text(c.Grpc.value_or(GrpcSection{}).MaxCalls); }},
      {"Grpc", "max_queued", false,
       [](const Config& c) { return Text(c.Grpc.value_or(GrpcSection{}).MaxQueued); }},
      {"Grpc", "max_power_calls", false,
       [](const Config& c) { return Text(c.Grpc.value_or(GrpcSection{}).MaxPowerCalls); }},
      {"Grpc", "max_power_queued", false,
       [](const Config& c) { return Text(c.Grpc.value_or(GrpcSection{}).MaxPowerQueued); }},
      {"Grpc", "replay_seconds", false,
       [](const Config& c) { return Text(c.Grpc.value_or(GrpcSection{}).ReplaySeconds); }},
      {"Grpc", "finish_abandoned", false,
       [](const Config& c) { return Text(c.Grpc.value_or(GrpcSection{}).FinishAbandoned); }},
      {"ScriptDownload", "url", false,
       [](const Config& c) {
         return Text(c.ScriptDownload.value_or(ScriptDownloadSection{}).Url);
       }},
      {"ScriptDownload", "tls_ca", false,
       [](const Config& c) {
         return Text(c.ScriptDownload.value_or(ScriptDownloadSection{}).TlsCa);
       }},
      {"ScriptDownload", "tls_cert", false,
       [](const Config& c) {
         return Text(c.ScriptDownload.value_or(ScriptDownloadSection{}).TlsCert);
       }},
      {"ScriptDownload", "tls_key", false,
       [](const Config& c) {
         return Text(c.ScriptDownload.value_or(ScriptDownloadSection{}).TlsKey);
       }},
      {"ScriptDownload", "allowed_signers", true,
       [](const Config& c) {
         return Text(c.ScriptDownload.value_or(ScriptDownloadSection{}).AllowedSigners);
       }},
      {"ScriptDownload", "signatures", true,
       [](const Config& c) {
         return Text(c.ScriptDownload.value_or(ScriptDownloadSection{}).Signatures);
       }},
      {"Metrics", "addr", true,
       [](const Config& c) { return Text(c.Metrics.value_or(MetricsSection{}).Addr); }},
      {"Metrics", "per_domain", false,
       [](const Config& c) { return Text(c.Metrics.value_or(MetricsSection{}).PerDomain); }},
      {"Metrics", "max_domains", false,
       [](const Config& c) { return Text(c.Metrics.value_or(MetricsSection{}).MaxDomains); }},
      {"Agent", "state_dir", true,
       [](const Config& c) { return Text(c.Agent.value_or(AgentSection{}).StateDir); }},
      {"Audit", "file", true,
       [](const Config& c) { return Text(c.Audit.value_or(AuditSection{}).File); }},
      {"Audit", "on_failure", true,
       [](const Config& c) { return Text(c.Audit.value_or(AuditSection{}).OnFailure); }},
      {"Health", "checks", true,
       [](const Config& c) { return Text(c.Health.value_or(HealthSection{}).Checks); }},
      {"Health", "check_seconds", true,
       [](const Config& c) { return Text(c.Health.value_or(HealthSection{}).CheckSeconds); }},
      {"Health", "min_free_pool_percent", true,
       [](const Config& c) { return Text(c.Health.value_or(HealthSection{}).MinFreePoolPercent); }},
      {"Health", "check_libvirt", true,
       [](const Config& c) { return Text(c.Health.value_or(HealthSection{}).CheckLibvirt); }},
  };
  return *keys;
}

}  // namespace brantix::config
