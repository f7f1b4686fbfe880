// What start-up needs of the configuration before anything runs.

#include <arpa/inet.h>

#include <algorithm>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "config/config.h"
#include "config/names.h"
#include "pkg/sys/address.h"
#include "pkg/sys/utf8.h"

namespace brantix::config {
namespace {

// The message starts with the file that set the key, or the fallback Origins::Of picks, as in
// "b.toml: [Grpc] port must be ...". With drop-ins the main file alone would not tell the user
// where to look.
absl::Status Refuse(const Origins& o, SV table, SV key, SV why) {
  return absl::InvalidArgumentError(absl::StrCat(
      o.Of(std::string_view(table.data(), table.size()), std::string_view(key.data(), key.size())),
      ": [", table, "] ", key, " ", why));
}

absl::Status Needs(const Origins& o, SV table, SV key, SV needs) {
  return Refuse(o, table, key, absl::StrCat("needs ", needs));
}

// Follows the optional sections without checking them, so it may run only after Validate has found
// the required tables.
absl::Status ValidateTls(const Config& cfg, const Origins& o) {
  const GrpcSection& g = *cfg.Grpc;
  // True when exactly one of the pair is set. The message names the key that is there and says
  // which one it lacks: with only tls_key set, "tls_key needs tls_cert".
  if (g.TlsCert.empty() != g.TlsKey.empty()) {
    return g.TlsCert.empty() ? Needs(o, "Grpc", "tls_key", "tls_cert")
                             : Needs(o, "Grpc", "tls_cert", "tls_key");
  }
  // The pair check above has passed, so an empty tls_cert means that tls_key is empty too.
  if (!g.ClientCa.empty() && g.TlsCert.empty()) {
    return Needs(o, "Grpc", "client_ca", "tls_cert and tls_key");
  }
  // The checks form a chain: client_names needs client_ca, which in turn needs the server's own
  // certificate and key.
  if (!g.ClientNames.empty() && g.ClientCa.empty()) {
    return Needs(o, "Grpc", "client_names", "client_ca");
  }
  for (const std::string& name : g.ClientNames) {
    if (name.empty()) return Refuse(o, "Grpc", "client_names", "holds an empty name");
  }
  const ReporterSection& r = *cfg.Reporter;
  if (r.TlsCert.empty() != r.TlsKey.empty()) {
    return r.TlsCert.empty() ? Needs(o, "Reporter", "tls_key", "tls_cert")
                             : Needs(o, "Reporter", "tls_cert", "tls_key");
  }
  // Without a CA, neither a client certificate nor a server name is accepted for the reporter.
  // tls_key needs no check of its own, since by now it is set only together with tls_cert.
  if (r.TlsCa.empty()) {
    if (!r.TlsCert.empty()) return Needs(o, "Reporter", "tls_cert", "tls_ca");
    if (!r.TlsServerName.empty()) return Needs(o, "Reporter", "tls_server_name", "tls_ca");
  }
  const ScriptDownloadSection& d = *cfg.ScriptDownload;
  if (d.TlsCert.empty() != d.TlsKey.empty()) {
    return d.TlsCert.empty() ? Needs(o, "ScriptDownload", "tls_key", "tls_cert")
                             : Needs(o, "ScriptDownload", "tls_cert", "tls_key");
  }
  // Unlike the reporter's, a certificate without a CA passes here; what matters is the https
  // scheme. If both are set, the message names tls_ca.
  if ((!d.TlsCa.empty() || !d.TlsCert.empty()) && !absl::StartsWithIgnoreCase(d.Url, "https://")) {
    return Refuse(o, "ScriptDownload", d.TlsCa.empty() ? "tls_cert" : "tls_ca",
                  absl::StrCat("is for an https url, but url is \"", sys::Clip(d.Url), "\""));
  }
  return absl::OkStatus();
}

// An address to connect to or listen on: host:port (the host required when `need_host`).
// A peer's address needs a host and a port from 1; a listening address (need_host false) may
// leave the host out (all addresses) and take port 0 (one the system picks).
absl::Status CheckAddress(const Origins& o, SV table, const std::string& value, bool need_host) {
  std::string why = sys::AddressProblem(value, need_host);
  if (why.empty()) return absl::OkStatus();
  return Refuse(o, table, "addr",
                absl::StrCat("must be ", need_host ? "host:port" : "[host]:port", ", got \"",
                             sys::Clip(value), "\" (", sys::Clip(why), ")"));
}

// Takes literal addresses only: a host name or a shortened form such as "10.0.0" fails both calls.
// The buffer has the size of an IPv6 address, which also holds the four bytes of an IPv4 one.
bool IsIpAddress(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

absl::Status Validate(const Config& cfg, const Origins& o) {
  const char* missing = !cfg.Log              ? "Log"
                        : !cfg.Reporter       ? "Reporter"
                        : !cfg.Grpc           ? "Grpc"
                        : !cfg.ScriptDownload ? "ScriptDownload"
                                              : nullptr;
  if (missing != nullptr) {
    return absl::InvalidArgumentError(absl::StrCat(o.main, ": missing table [", missing, "]"));
  }
  const ReporterSection& r = *cfg.Reporter;
  if (r.Interval < 1) {
    return Refuse(o, "Reporter", "interval", absl::StrCat("must be 1 or more, got ", r.Interval));
  }
  if (r.Interval > kMaxInterval) {
    return Refuse(o, "Reporter", "interval",
                  absl::StrCat("must be from 1 to ", kMaxInterval, " seconds, got ", r.Interval));
  }
  if (absl::Status a = CheckAddress(o, "Reporter", r.Addr, true); !a.ok()) return a;
  if (!r.Ip.empty() && r.Ip != kAutoIp && !IsIpAddress(r.Ip)) {
    return Refuse(o, "Reporter", "ip",
                  absl::StrCat("must be \"auto\" or an IP address, got \"", sys::Clip(r.Ip), "\""));
  }
  if (r.KeepStalePasses < 0 || r.KeepStalePasses > kMaxStalePasses) {
    return Refuse(o, "Reporter", "keep_stale_passes",
                  absl::StrCat("must be from 0 to ", kMaxStalePasses, ", got ", r.KeepStalePasses));
  }
  if (r.ReservedMemMib < 0 || r.ReservedMemMib > kMaxReservedMemMib) {
    return Refuse(
        o, "Reporter", "reserved_mem_mib",
        absl::StrCat("must be from 0 to ", kMaxReservedMemMib, ", got ", r.ReservedMemMib));
  }
  if (cfg.Metrics && !cfg.Metrics->Addr.empty()) {
    if (absl::Status a = CheckAddress(o, "Metrics", cfg.Metrics->Addr, false); !a.ok()) return a;
  }
  if (cfg.Metrics && (cfg.Metrics->MaxDomains < 1 || cfg.Metrics->MaxDomains > kMaxDomainSeries)) {
    return Refuse(
        o, "Metrics", "max_domains",
        absl::StrCat("must be from 1 to ", kMaxDomainSeries, ", got ", cfg.Metrics->MaxDomains));
  }
  const std::string& url = cfg.ScriptDownload->Url;
  if (!absl::StartsWithIgnoreCase(url, "http://") && !absl::StartsWithIgnoreCase(url, "https://")) {
    return Refuse(
        o, "ScriptDownload", "url",
        absl::StrCat("must begin with http:// or https://, got \"", sys::Clip(url), "\""));
  }
  // 0, when written, asks for a port the system picks.
  if (absl::StatusOr<sys::Host> host = sys::ParseHost(cfg.Grpc->Host); !host.ok()) {
    std::string why(host.status().message());
    const std::string& h = cfg.Grpc->Host;
    if (size_t scheme = h.find("://"); scheme != std::string::npos) {
      std::string bare = h.substr(scheme + 3);
      bare = bare.substr(0, bare.find('/'));
      if (std::count(bare.begin(), bare.end(), ':') == 1) bare = bare.substr(0, bare.find(':'));
      why = absl::StrCat("a URL; write the host alone, as \"", sys::Clip(bare),
                         "\", and the port in [Grpc] port");
    }
    return Refuse(o, "Grpc", "host",
                  absl::StrCat("must be an address or a name, got \"", sys::Clip(h), "\": ", why));
  }
  const bool system_picks = cfg.Grpc->PortGiven && cfg.Grpc->Port == 0;
  if (!system_picks && (cfg.Grpc->Port < kMinPort || cfg.Grpc->Port > kMaxPort)) {
    return Refuse(
        o, "Grpc", "port",
        absl::StrCat("must be from ", kMinPort, " to ", kMaxPort, ", got ", cfg.Grpc->Port));
  }
  for (const auto& [key, value] :
       {std::pair{"max_calls", cfg.Grpc->MaxCalls}, std::pair{"max_queued", cfg.Grpc->MaxQueued},
        std::pair{"max_power_calls", cfg.Grpc->MaxPowerCalls},
        std::pair{"max_power_queued", cfg.Grpc->MaxPowerQueued}}) {
    int64_t least = SV(key) == "max_calls" || SV(key) == "max_power_calls" ? 1 : 0;
    if (value && (*value < least || *value > kMaxCalls)) {
      return Refuse(o, "Grpc", key,
                    absl::StrCat("must be from ", least, " to ", kMaxCalls, ", got ", *value));
    }
  }
  if (cfg.Grpc->ReplaySeconds < 0 || cfg.Grpc->ReplaySeconds > kMaxReplaySeconds) {
    return Refuse(
        o, "Grpc", "replay_seconds",
        absl::StrCat("must be from 0 to ", kMaxReplaySeconds, ", got ", cfg.Grpc->ReplaySeconds));
  }
  const ScriptDownloadSection& dl = *cfg.ScriptDownload;
  if (!dl.Signatures.empty() && dl.Signatures != "required" && dl.Signatures != "optional") {
    return Refuse(o, "ScriptDownload", "signatures",
                  absl::StrCat("must be \"required\" or \"optional\", got \"",
                               sys::Clip(dl.Signatures), "\""));
  }
  if (!dl.Signatures.empty() && dl.AllowedSigners.empty()) {
    return Needs(o, "ScriptDownload", "signatures", "allowed_signers");
  }
  if (cfg.Audit) {
    if (cfg.Audit->OnFailure != "refuse" && cfg.Audit->OnFailure != "continue") {
      return Refuse(o, "Audit", "on_failure",
                    absl::StrCat("must be \"refuse\" or \"continue\", got \"",
                                 sys::Clip(cfg.Audit->OnFailure), "\""));
    }
    if (!cfg.Audit->File.empty() && cfg.Audit->File[0] != '/') {
      return Refuse(
          o, "Audit", "file",
          absl::StrCat("must be an absolute path, got \"", sys::Clip(cfg.Audit->File), "\""));
    }
  }
  if (cfg.Health) {
    const HealthSection& h = *cfg.Health;
    if (!h.Checks.empty() && h.Checks[0] != '/') {
      return Refuse(o, "Health", "checks",
                    absl::StrCat("must be an absolute path, got \"", sys::Clip(h.Checks), "\""));
    }
    if (h.CheckSeconds < 1 || h.CheckSeconds > 86'400) {
      return Refuse(o, "Health", "check_seconds",
                    absl::StrCat("must be from 1 to 86400, got ", h.CheckSeconds));
    }
    if (h.MinFreePoolPercent < 0 || h.MinFreePoolPercent > 99) {
      return Refuse(o, "Health", "min_free_pool_percent",
                    absl::StrCat("must be from 0 to 99, got ", h.MinFreePoolPercent));
    }
  }
  if (cfg.Agent && (cfg.Agent->StateDir.empty() || cfg.Agent->StateDir[0] != '/')) {
    return Refuse(
        o, "Agent", "state_dir",
        absl::StrCat("must be an absolute path, got \"", sys::Clip(cfg.Agent->StateDir), "\""));
  }
  return ValidateTls(cfg, o);
}

// For a configuration from one file: with no keys recorded, Origins::Of falls back to `file` for
// every message.
absl::Status Validate(const Config& cfg, const std::string& file) {
  return Validate(cfg, Origins{.main = file, .keys = {}});
}

}  // namespace brantix::config
