#include "config/keys.h"

#include <optional>
#include <type_traits>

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

// A section to read a key into: the configuration's, made when its table is first read.
template <class S>
S& In(std::optional<S>& section) {
  return section ? *section : section.emplace();
}

// A key stored in `kField` of the section `kSection`: its text, and how it is read.
template <auto kSection, auto kField>
Key Entry(std::string_view table, std::string_view name, bool at_start) {
  return {table, name, at_start,
          [](const Config& c) {
            using Section = typename std::remove_cvref_t<decltype(c.*kSection)>::value_type;
            return Text((c.*kSection).value_or(Section{}).*kField);
          },
          [](KeyReader& in, Config& c) { in.Read(In(c.*kSection).*kField); }};
}

// [Grpc] port, which also notes whether it was given.
Key GrpcPort() {
  return {"Grpc", "port", true,
          [](const Config& c) { return Text(c.Grpc.value_or(GrpcSection{}).Port); },
          [](KeyReader& in, Config& c) {
            GrpcSection& g = In(c.Grpc);
            g.PortGiven = in.Present();
            in.Read(g.Port);
          }};
}

}  // namespace

const std::vector<Key>& Keys() {
  static const auto* keys = new std::vector<Key>{
      Entry<&Config::Log, &LogSection::File>("Log", "file", true),
      Entry<&Config::Log, &LogSection::Level>("Log", "level", false),
      Entry<&Config::Reporter, &ReporterSection::Addr>("Reporter", "addr", false),
      Entry<&Config::Reporter, &ReporterSection::Interval>("Reporter", "interval", false),
      Entry<&Config::Reporter, &ReporterSection::TlsCa>("Reporter", "tls_ca", false),
      Entry<&Config::Reporter, &ReporterSection::TlsCert>("Reporter", "tls_cert", false),
      Entry<&Config::Reporter, &ReporterSection::TlsKey>("Reporter", "tls_key", false),
      Entry<&Config::Reporter, &ReporterSection::TlsServerName>("Reporter", "tls_server_name",
                                                                false),
      Entry<&Config::Reporter, &ReporterSection::Ip>("Reporter", "ip", false),
      Entry<&Config::Reporter, &ReporterSection::OnChange>("Reporter", "on_change", false),
      Entry<&Config::Reporter, &ReporterSection::KeepStalePasses>("Reporter", "keep_stale_passes",
                                                                  false),
      Entry<&Config::Reporter, &ReporterSection::ReservedMemMib>("Reporter", "reserved_mem_mib",
                                                                 false),
      Entry<&Config::Grpc, &GrpcSection::Host>("Grpc", "host", true),
      GrpcPort(),
      Entry<&Config::Grpc, &GrpcSection::TlsCert>("Grpc", "tls_cert", true),
      Entry<&Config::Grpc, &GrpcSection::TlsKey>("Grpc", "tls_key", true),
      Entry<&Config::Grpc, &GrpcSection::ClientCa>("Grpc", "client_ca", true),
      Entry<&Config::Grpc, &GrpcSection::ClientNames>("Grpc", "client_names", false),
      Entry<&Config::Grpc, &GrpcSection::MaxCalls>("Grpc", "max_calls", false),
      Entry<&Config::Grpc, &GrpcSection::MaxQueued>("Grpc", "max_queued", false),
      Entry<&Config::Grpc, &GrpcSection::MaxPowerCalls>("Grpc", "max_power_calls", false),
      Entry<&Config::Grpc, &GrpcSection::MaxPowerQueued>("Grpc", "max_power_queued", false),
      Entry<&Config::Grpc, &GrpcSection::ReplaySeconds>("Grpc", "replay_seconds", false),
      Entry<&Config::Grpc, &GrpcSection::FinishAbandoned>("Grpc", "finish_abandoned", false),
      Entry<&Config::ScriptDownload, &ScriptDownloadSection::Url>("ScriptDownload", "url", false),
      Entry<&Config::ScriptDownload, &ScriptDownloadSection::TlsCa>("ScriptDownload", "tls_ca",
                                                                    false),
      Entry<&Config::ScriptDownload, &ScriptDownloadSection::TlsCert>("ScriptDownload", "tls_cert",
                                                                      false),
      Entry<&Config::ScriptDownload, &ScriptDownloadSection::TlsKey>("ScriptDownload", "tls_key",
                                                                     false),
      Entry<&Config::ScriptDownload, &ScriptDownloadSection::AllowedSigners>(
          "ScriptDownload", "allowed_signers", true),
      Entry<&Config::ScriptDownload, &ScriptDownloadSection::Signatures>("ScriptDownload",
                                                                         "signatures", true),
      Entry<&Config::Metrics, &MetricsSection::Addr>("Metrics", "addr", true),
      Entry<&Config::Metrics, &MetricsSection::PerDomain>("Metrics", "per_domain", false),
      Entry<&Config::Metrics, &MetricsSection::MaxDomains>("Metrics", "max_domains", false),
      Entry<&Config::Agent, &AgentSection::StateDir>("Agent", "state_dir", true),
      Entry<&Config::Audit, &AuditSection::File>("Audit", "file", true),
      Entry<&Config::Audit, &AuditSection::OnFailure>("Audit", "on_failure", true),
      Entry<&Config::Health, &HealthSection::Checks>("Health", "checks", true),
      Entry<&Config::Health, &HealthSection::CheckSeconds>("Health", "check_seconds", true),
      Entry<&Config::Health, &HealthSection::MinFreePoolPercent>("Health", "min_free_pool_percent",
                                                                 true),
      Entry<&Config::Health, &HealthSection::CheckLibvirt>("Health", "check_libvirt", true),
  };
  return *keys;
}

}  // namespace brantix::config
