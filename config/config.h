#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
};

struct GrpcSection {
  std::string Host{};
  int64_t Port = 0;
  // TLS on the control port (optional): with TlsCert and TlsKey the server speaks TLS only; with
  // ClientCa every caller must present a certificate that chains to it; ClientNames then lets
  // in only callers whose certificate names one of them.
  std::string TlsCert{}, TlsKey{}, ClientCa{};
  std::vector<std::string> ClientNames{};
  // Control calls running at once, and waiting for a place beyond those (optional; absent: as the
  // agent's descriptor, task and memory limits allow).
  std::optional<int64_t> MaxCalls{}, MaxQueued{};
};

struct ScriptDownloadSection {
  std::string Url;
};

// Optional: where the Prometheus metrics are served; absent or empty, nowhere.
struct MetricsSection {
  std::string Addr;
};

// A section is present as soon as the file has its table, even an empty one.
struct Config {
  std::optional<LogSection> Log;
  std::optional<ReporterSection> Reporter;
  std::optional<GrpcSection> Grpc;
  std::optional<ScriptDownloadSection> ScriptDownload;
  std::optional<MetricsSection> Metrics;
};

// Bounds of what the file may hold.
inline constexpr size_t kMaxFileSize = 16 << 20;     // bytes of the file itself
inline constexpr int64_t kMaxInterval = 31'536'000;  // [Reporter] interval: one year of seconds
inline constexpr int64_t kMinPort = 1, kMaxPort = 65535;  // [Grpc] port
inline constexpr int64_t kMaxCalls = 65535;               // [Grpc] max_calls, max_queued

// Stores the path that New() loads on its first call. Called once, before New().
void SetConfigFile(std::string path);

// Loads and validates the file SetConfigFile named, once, and keeps it as the process-wide
// configuration; the same outcome for every later call.
absl::StatusOr<const Config*> Init();

// The process-wide configuration: the one Init loaded (loaded here on the first call when Init
// was not called), then the same read-only record for every caller. A file that cannot be read
// or decoded ends the process with status 2.
const Config& New();

// Decodes TOML text: tables and keys match their field exactly first, then regardless of case;
// unknown ones are ignored; a value of the wrong TOML type fails. `source` names the text in
// error messages.
absl::StatusOr<Config> Decode(std::string_view text, std::string_view source);

// Reads (a regular file of at most kMaxFileSize bytes) and decodes the file at `path`.
absl::StatusOr<Config> Load(const std::string& path);

// What start-up needs before anything runs: all four sections, an interval from 1 to
// kMaxInterval, a port from 1 to 65535, and TLS keys that make sense together (each certificate
// with its key; client_ca only with a server certificate, client_names only with client_ca;
// tls_server_name and a client certificate only with tls_ca). The files themselves are checked
// by the TLS code.
absl::Status Validate(const Config& cfg);

}  // namespace brantix::config
