#pragma once

#include <optional>
#include <string_view>

#include "absl/status/status.h"
#include "config/config.h"
#include "pkg/tlsx/pem.h"

namespace brantix::app {

// The TLS files of each channel as configured; a section without TLS keys has none (nullopt).
std::optional<tlsx::Files> ServerFiles(const config::GrpcSection& grpc);
std::optional<tlsx::Files> ClientFiles(const config::ReporterSection& reporter);
std::optional<tlsx::Files> DownloadFiles(const config::ScriptDownloadSection& download);

// Checks every configured TLS file as start-up does: the first error, prefixed with the file that
// set the key it is about.
absl::Status CheckTls(const config::Config& cfg, const config::Origins& origins);

}  // namespace brantix::app
