#include "app/reload.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "app/tls_config.h"
#include "center/control/signatures.h"
#include "pkg/logx/logger.h"
#include "pkg/logx/rotate.h"
#include "pkg/sys/utf8.h"

namespace brantix::app {
namespace {

// A configuration as (key, value, taken only at the start) rows; an absent section reads as
// its defaults.
struct Row {
  std::string table, key, value;
  bool at_start;
};

std::string Text(bool b) { return b ? "true" : "false"; }
std::string Text(int64_t v) { return std::to_string(v); }
std::string Text(const std::optional<int64_t>& v) {
  return v ? std::to_string(*v) : "(as the limits allow)";
}
std::string Text(const std::string& s) { return "\"" + s + "\""; }
std::string Text(const std::vector<std::string>& v) {
  std::vector<std::string> quoted;
  for (const std::string& s : v) quoted.push_back(Text(s));
  return "[" + absl::StrJoin(quoted, ", ") + "]";
}

std::vector<Row> Rows(const config::Config& cfg) {
  const auto log = cfg.Log.value_or(config::LogSection{});
  const auto rep = cfg.Reporter.value_or(config::ReporterSection{});
  const auto grpc = cfg.Grpc.value_or(config::GrpcSection{});
  const auto dl = cfg.ScriptDownload.value_or(config::ScriptDownloadSection{});
  const auto m = cfg.Metrics.value_or(config::MetricsSection{});
  const auto a = cfg.Agent.value_or(config::AgentSection{});
  const auto h = cfg.Health.value_or(config::HealthSection{});
  const auto au = cfg.Audit.value_or(config::AuditSection{});
  return {
      {"Log", "file", Text(log.File), true},
      {"Log", "level", Text(log.Level), false},
      {"Reporter", "addr", Text(rep.Addr), false},
      {"Reporter", "interval", Text(rep.Interval), false},
      {"Reporter", "tls_ca", Text(rep.TlsCa), false},
      {"Reporter", "tls_cert", Text(rep.TlsCert), false},
      {"Reporter", "tls_key", Text(rep.TlsKey), false},
      {"Reporter", "tls_server_name", Text(rep.TlsServerName), false},
      {"Reporter", "ip", Text(rep.Ip), false},
      {"Reporter", "on_change", Text(rep.OnChange), false},
      {"Reporter", "keep_stale_passes", Text(rep.KeepStalePasses), false},
      {"Reporter", "reserved_mem_mib", Text(rep.ReservedMemMib), false},
      {"Grpc", "host", Text(grpc.Host), true},
      {"Grpc", "port", Text(grpc.Port), true},
      {"Grpc", "tls_cert", Text(grpc.TlsCert), true},
      {"Grpc", "tls_key", Text(grpc.TlsKey), true},
      {"Grpc", "client_ca", Text(grpc.ClientCa), true},
      {"Grpc", "client_names", Text(grpc.ClientNames), false},
      {"Grpc", "max_calls", Text(grpc.MaxCalls), false},
      {"Grpc", "max_queued", Text(grpc.MaxQueued), false},
      {"Grpc", "max_power_calls", Text(grpc.MaxPowerCalls), false},
      {"Grpc", "max_power_queued", Text(grpc.MaxPowerQueued), false},
      {"Grpc", "replay_seconds", Text(grpc.ReplaySeconds), false},
      {"Grpc", "finish_abandoned", Text(grpc.FinishAbandoned), false},
      {"ScriptDownload", "url", Text(dl.Url), false},
      {"ScriptDownload", "tls_ca", Text(dl.TlsCa), false},
      {"ScriptDownload", "tls_cert", Text(dl.TlsCert), false},
      {"ScriptDownload", "tls_key", Text(dl.TlsKey), false},
      {"ScriptDownload", "allowed_signers", Text(dl.AllowedSigners), true},
      {"ScriptDownload", "signatures", Text(dl.Signatures), true},
      {"Metrics", "addr", Text(m.Addr), true},
      {"Metrics", "per_domain", Text(m.PerDomain), false},
      {"Metrics", "max_domains", Text(m.MaxDomains), false},
      {"Agent", "state_dir", Text(a.StateDir), true},
      {"Audit", "file", Text(au.File), true},
      {"Audit", "on_failure", Text(au.OnFailure), true},
      {"Health", "checks", Text(h.Checks), true},
      {"Health", "check_seconds", Text(h.CheckSeconds), true},
      {"Health", "min_free_pool_percent", Text(h.MinFreePoolPercent), true},
      {"Health", "check_libvirt", Text(h.CheckLibvirt), true},
  };
}

}  // namespace

absl::StatusOr<config::Loaded> LoadChecked(const std::string& path,
                                           std::vector<std::string>* warnings) {
  absl::StatusOr<config::Loaded> loaded = config::Load(path);
  if (!loaded.ok()) return loaded.status();
  if (warnings) *warnings = loaded->warnings;
  const config::Config& cfg = loaded->config;
  for (absl::Status s : {config::Validate(cfg, loaded->origins), CheckTls(cfg, loaded->origins)}) {
    if (!s.ok()) return s;
  }
  const config::LogSection log = cfg.Log.value_or(config::LogSection{});
  if (!log.File.empty() && log.File != "stdout") {
    if (absl::Status s = logx::CheckLogPath(log.File); !s.ok()) {
      return absl::Status(s.code(),
                          absl::StrCat(loaded->origins.Of("Log", "file"), ": ", s.message()));
    }
  }
  if (const std::string& signers = cfg.ScriptDownload->AllowedSigners; !signers.empty()) {
    if (absl::Status s = control::Signatures::CheckFile(signers); !s.ok()) {
      return absl::Status(s.code(),
                          absl::StrCat(loaded->origins.Of("ScriptDownload", "allowed_signers"),
                                       ": [ScriptDownload] allowed_signers: ", s.message()));
    }
  }
  if (cfg.Audit && !cfg.Audit->File.empty()) {
    if (absl::Status s = logx::CheckLogPath(cfg.Audit->File); !s.ok()) {
      return absl::Status(s.code(),
                          absl::StrCat(loaded->origins.Of("Audit", "file"), ": ", s.message()));
    }
  }
  // Values that are taken but are likely slips: said, not refused.
  if (!log.Level.empty() && logx::LevelName(logx::getLevel(log.Level)) != log.Level) {
    loaded->warnings.push_back(absl::StrCat(
        loaded->origins.Of("Log", "level"), ": [Log] level \"", sys::Clip(log.Level),
        "\" is not debug, info, warn, error or panic (lower case): the agent logs at info"));
  }
  if (const std::string& url = cfg.ScriptDownload->Url; !url.ends_with("/")) {
    loaded->warnings.push_back(absl::StrCat(
        loaded->origins.Of("ScriptDownload", "url"), ": [ScriptDownload] url \"", sys::Clip(url),
        "\" does not end with \"/\": the script name is put right after it (\"", sys::Clip(url),
        "create.sh\"); write \"", sys::Clip(url), "/\" for a folder"));
  }
  return loaded;
}

std::vector<Change> Differences(const config::Config& running, const config::Config& next) {
  std::vector<Row> a = Rows(running), b = Rows(next);
  std::vector<Change> out;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].value == b[i].value) continue;
    out.push_back(
        {absl::StrCat("[", a[i].table, "] ", a[i].key), a[i].value, b[i].value, a[i].at_start});
  }
  return out;
}

std::vector<std::string> ComparedKeys() {
  std::vector<std::string> keys;
  for (const Row& r : Rows(config::Config{})) {
    keys.push_back(absl::StrCat("[", r.table, "] ", r.key));
  }
  return keys;
}

std::string AtNextStart(const Change& change, const config::Origins& origins) {
  // "[Grpc] port" -> table "Grpc", key "port"
  std::string table = change.key.substr(1, change.key.find(']') - 1);
  std::string key = change.key.substr(change.key.find("] ") + 2);
  return absl::StrCat(change.key, ": changed in ", origins.Of(table, key),
                      "; takes effect at the next start");
}

}  // namespace brantix::app
