/*
 * Turns the TLS keys of three configuration sections into the file sets that tlsx loads, and
 * checks them. A builder gives nullopt only when all three of its paths are empty, so a
 * half-filled section still reaches tlsx::Load instead of passing for one without TLS. CheckTls
 * runs the builders over the sections that are present and loads each result in turn, stopping at
 * the first error.
 */
#include "app/tls_config.h"

#include "absl/strings/str_cat.h"

namespace brantix::app {

std::optional<tlsx::Files> ServerFiles(const config::GrpcSection& g) {
  if (g.TlsCert.empty() && g.TlsKey.empty() && g.ClientCa.empty()) return std::nullopt;
  return tlsx::Files{.role = tlsx::Files::Role::kServer,
                     .section = "Grpc",
                     .cert = g.TlsCert,
                     .cert_key = "tls_cert",
                     .key = g.TlsKey,
                     .key_key = "tls_key",
                     .ca = g.ClientCa,
                     .ca_key = "client_ca"};
}

std::optional<tlsx::Files> ClientFiles(const config::ReporterSection& r) {
  if (r.TlsCa.empty() && r.TlsCert.empty() && r.TlsKey.empty()) return std::nullopt;
  return tlsx::Files{.role = tlsx::Files::Role::kClient,
                     .section = "Reporter",
                     .cert = r.TlsCert,
                     .cert_key = "tls_cert",
                     .key = r.TlsKey,
                     .key_key = "tls_key",
                     .ca = r.TlsCa,
                     .ca_key = "tls_ca"};
}

std::optional<tlsx::Files> DownloadFiles(const config::ScriptDownloadSection& d) {
  if (d.TlsCa.empty() && d.TlsCert.empty() && d.TlsKey.empty()) return std::nullopt;
  return tlsx::Files{.role = tlsx::Files::Role::kClient,
                     .section = "ScriptDownload",
                     .cert = d.TlsCert,
                     .cert_key = "tls_cert",
                     .key = d.TlsKey,
                     .key_key = "tls_key",
                     .ca = d.TlsCa,
                     .ca_key = "tls_ca"};
}

absl::Status CheckTls(const config::Config& cfg, const config::Origins& origins) {
  // An absent section counts the same as one without TLS keys. The array order decides which error
  // is reported when several sections have one.
  std::optional<tlsx::Files> files[] = {
      cfg.Grpc ? ServerFiles(*cfg.Grpc) : std::nullopt,
      cfg.Reporter ? ClientFiles(*cfg.Reporter) : std::nullopt,
      cfg.ScriptDownload ? DownloadFiles(*cfg.ScriptDownload) : std::nullopt};
  for (const std::optional<tlsx::Files>& f : files) {
    if (!f) continue;
    absl::StatusOr<tlsx::Material> m = tlsx::Load(*f);
    if (m.ok()) continue;
    // The message begins with the key it is about: "[Grpc] tls_key \"...\": ...".
    const std::string text(m.status().message());
    std::string key;
    // For "[Grpc] tls_key ...", "] " is found at 5, so the text from 7 on, cut at its first space,
    // gives "tls_key". Without "] " the key stays empty.
    if (size_t at = text.find("] "); at != std::string::npos) {
      key = text.substr(at + 2);
      key = key.substr(0, key.find(' '));
    }
    return absl::Status(m.status().code(), absl::StrCat(origins.Of(f->section, key), ": ", text));
  }
  return absl::OkStatus();
}

}  // namespace brantix::app
