#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace brantix::config {

struct LogSection {
  std::string File;
  std::string Level;
};

struct ReporterSection {
  std::string Addr{};
  int64_t Interval = 0;
  // TLS to the report service (optional): reports go over TLS when TlsCa is set, the service
  // verified against it; TlsCert with TlsKey add the agent's client certificate; TlsServerName
  // replaces the host part of Addr as the name the service's certificate must carry.
  std::string TlsCa{}, TlsCert{}, TlsKey{}, TlsServerName{};
  // The host's address in the report (optional): empty, the ListenAddress of the SSH server's
  // configuration; kAutoIp, the local address of the route to the report service; else this
  // address as it stands.
  std::string Ip{};
  // Reports follow changes on the host (optional, default true): a watch on the domain
  // definitions and run state starts a pass soon after a change, a report goes out at start,
  // a failed one is tried again sooner, and disk sizes of declared qcow2 and raw images are read
  // without a program. False: a pass only every interval, every disk size through qemu-img.
  bool OnChange = true;
  // Passes a domain whose probe failed stays in the report with its last good facts (0: left
  // out at once).
  int64_t KeepStalePasses = 3;
  // Memory kept for the host: taken off the free memory the report gives (MiB).
  int64_t ReservedMemMib = 0;
};

inline constexpr std::string_view kAutoIp = "auto";

struct GrpcSection {
  std::string Host{};
  int64_t Port = 0;
  bool PortGiven = false;  // the file names the port (0 then asks for one the system picks)
  // TLS on the control port (optional): with TlsCert and TlsKey the server speaks TLS only; with
  // ClientCa every caller must present a certificate that chains to it; ClientNames then lets
  // in only callers whose certificate names one of them.
  std::string TlsCert{}, TlsKey{}, ClientCa{};
  std::vector<std::string> ClientNames{};
  // Control calls running at once, and waiting for a place beyond those (optional; absent: as the
  // agent's descriptor, task and memory limits allow).
  std::optional<int64_t> MaxCalls{}, MaxQueued{};
  // The power lane's (OperationVM) bounds; absent: MaxCalls' and MaxQueued's.
  std::optional<int64_t> MaxPowerCalls{}, MaxPowerQueued{};
  // How long the answer of a call with an idempotency key is kept for a retry, in seconds (0:
  // not kept).
  int64_t ReplaySeconds = 600;
  // Whether a script whose callers all gave up runs on to its own bounds (so that a retry joins
  // it) instead of being killed.
  bool FinishAbandoned = false;
};

struct ScriptDownloadSection {
  std::string Url;
  // TLS of the downloads (optional): TlsCa replaces the system's CAs as the only ones trusted;
  // TlsCert with TlsKey add the agent's client certificate. Both need an https url.
  std::string TlsCa{}, TlsCert{}, TlsKey{};
  // Publisher signatures (optional): an OpenSSH allowed-signers file; with it every script must
  // be signed ("required", the default) or may be unsigned ("optional").
  std::string AllowedSigners{};
  std::string Signatures{};
};

// Optional: where the Prometheus metrics are served; absent or empty, nowhere.
struct MetricsSection {
  std::string Addr;
  // Series per domain (state and reason, sizes, the QEMU process's CPU and memory), for at most
  // MaxDomains domains.
  bool PerDomain = false;
  int64_t MaxDomains = 1000;
};

// Optional: the host's own health, which drains it (takes no new VM) while it is not well.
struct HealthSection {
  std::string Checks;  // a folder of executables; "": none
  int64_t CheckSeconds = 60;
  int64_t MinFreePoolPercent = 0;  // of the images' file system; 0: not looked at
  bool CheckLibvirt = false;       // ask libvirt's daemon (virsh version) every CheckSeconds
};

// Optional: the audit trail of the calls that may change the host.
struct AuditSection {
  std::string File;                  // "": none
  std::string OnFailure = "refuse";  // "refuse" or "continue": when a line cannot be written
};

// Optional: the agent's own state on the host.
struct AgentSection {
  // Where what outlives a restart is kept (the drain).
  std::string StateDir = "/var/lib/brantix";
};

// A section is present as soon as a file has its table, even an empty one.
struct Config {
  std::optional<LogSection> Log;
  std::optional<ReporterSection> Reporter;
  std::optional<GrpcSection> Grpc;
  std::optional<ScriptDownloadSection> ScriptDownload;
  std::optional<MetricsSection> Metrics;
  std::optional<AgentSection> Agent;
  std::optional<HealthSection> Health;
  std::optional<AuditSection> Audit;
};

// Bounds of what the files may hold.
inline constexpr size_t kMaxFileSize = 16 << 20;     // bytes of each file
inline constexpr size_t kMaxTotalSize = 16 << 20;    // bytes of the main file and drop-ins
inline constexpr int64_t kMaxInterval = 31'536'000;  // [Reporter] interval: one year of seconds
inline constexpr int64_t kMinPort = 1, kMaxPort = 65535;         // ports of [Grpc] and addresses
inline constexpr int64_t kMaxCalls = 65535;                      // [Grpc] max_calls, max_queued
inline constexpr int64_t kMaxReplaySeconds = 86'400;             // [Grpc] replay_seconds: a day
inline constexpr int64_t kMaxStalePasses = 1000;                 // [Reporter] keep_stale_passes
inline constexpr int64_t kMaxReservedMemMib = int64_t{1} << 32;  // [Reporter] reserved_mem_mib
inline constexpr int64_t kMaxDomainSeries = 100'000;             // [Metrics] max_domains

// Which file set each table and key, for messages about them.
struct Origins {
  std::string main;                         // the main file: for what no file set
  std::map<std::string, std::string> keys;  // "Reporter" and "Reporter.interval" -> file
  // The file that set `key` of `table` (or, when no file did, the table; else the main file).
  const std::string& Of(std::string_view table, std::string_view key = {}) const;
};

// What was read: the configuration the files make together, the files in the order read, and
// warnings about tables and keys no part of the agent knows ("FILE:LINE: [Reporter] intervall:
// unknown key; did you mean interval?").
struct Loaded {
  Config config;
  std::vector<std::string> files;
  std::vector<std::string> warnings;
  Origins origins;
};

// The drop-in folder of the main file at `path`: config.d beside it.
std::string DropInDir(const std::string& path);

// Reads the main file at `path`, then every *.toml file of its drop-in folder (when there is
// one) in lexical order, each a regular file of at most kMaxFileSize bytes. A later file
// overrides an earlier one key by key: a table a drop-in names replaces only the keys it names.
// Tables and keys match their names exactly first, then regardless of case; a value of the wrong
// TOML type fails, its message naming the file, line and column.
absl::StatusOr<Loaded> Load(const std::string& path);

// The same, for texts in memory: (source name, TOML text) in the order they apply.
absl::StatusOr<Loaded> DecodeAll(const std::vector<std::pair<std::string, std::string>>& texts);

// One TOML text alone; warnings are dropped.
absl::StatusOr<Config> Decode(std::string_view text, std::string_view source);

// What start-up needs before anything runs: all four sections; an interval from 1 to
// kMaxInterval; a control port from 1 to 65535; a report address host:port and a metrics address
// [host]:port with ports in that range; a script URL that begins with http:// or https://; an ip
// that is "auto" or an IP address; and TLS keys that make sense together (each certificate with
// its key; client_ca only with a server certificate, client_names only with client_ca;
// tls_server_name and a client certificate only with tls_ca; download TLS keys only with an https
// url). The TLS files themselves are
// checked by the TLS code. Messages begin with the file that set the value.
absl::Status Validate(const Config& cfg, const Origins& origins);
// The same when every value came from `file`.
absl::Status Validate(const Config& cfg, const std::string& file);

}  // namespace brantix::config
