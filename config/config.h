#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace brantix::config {

struct LogSection {
  std::string File;
  std::string Level;
};

struct ReporterSection {
  std::string Addr;
  int64_t Interval = 0;
};

struct GrpcSection {
  std::string Host;
  int64_t Port = 0;
};

struct ScriptDownloadSection {
  std::string Url;
};

// A section is present as soon as the file has its table, even an empty one.
struct Config {
  std::optional<LogSection> Log;
  std::optional<ReporterSection> Reporter;
  std::optional<GrpcSection> Grpc;
  std::optional<ScriptDownloadSection> ScriptDownload;
};

// Stores the path that New() loads on its first call. Called once, before New().
void SetConfigFile(std::string path);

// The process-wide configuration: loaded on the first call, then the same read-only record for
// every caller. A file that cannot be read or decoded ends the process with status 2.
const Config& New();

// Decodes TOML text: tables and keys match their field exactly first, then regardless of case;
// unknown ones are ignored; a value of the wrong TOML type fails. `source` names the text in
// error messages.
absl::StatusOr<Config> Decode(std::string_view text, std::string_view source);

// Reads and decodes the file at `path`.
absl::StatusOr<Config> Load(const std::string& path);

// What start-up needs before anything runs: all four sections, and an interval of 1 or more.
absl::Status Validate(const Config& cfg);

}  // namespace brantix::config
