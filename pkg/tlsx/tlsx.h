#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "config/config.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "pkg/obs/obs.h"

namespace brantix::tlsx {

using SystemClock = std::chrono::system_clock;

// What a certificate says about itself, for the log.
struct CertInfo {
  std::string subject;  // one line, RFC 2253
  SystemClock::time_point not_after;
};

// The TLS files of one channel, by their configuration keys. Empty paths are not used.
struct Files {
  std::string section;  // "Grpc" or "Reporter", for messages
  std::string cert, cert_key;
  std::string key, key_key;
  std::string ca, ca_key;
};

// One consistent set of a channel's files: a certificate chain with the private key that belongs
// to it, and the CA bundle. Each text is exactly what its file held.
struct Material {
  std::string cert, key, ca;
  CertInfo cert_info;  // of `cert`, when there is one
  CertInfo ca_info;    // of the first certificate of `ca`, when there is one
};

// Reads and checks the files: each readable, regular and PEM that parses (a chain or bundle of
// at least one certificate; one unencrypted private key), the key readable by its owner only and
// matching the certificate. Errors name the key and the file:
// `[Grpc] tls_key "/etc/brantix/tls/agent.key": ...`.
absl::StatusOr<Material> Load(const Files& files);

// A channel's material, re-read when the files change. A new set is taken only when every file
// passes Load; until then the last good one stays (a pair caught between the renames of its two
// files is never used).
class Source {
 public:
  // Loads the files once; the error of Load when they do not pass.
  static absl::StatusOr<std::shared_ptr<Source>> Open(Files files);

  // Reads the files again; true when a new, different set was taken. A set that does not pass
  // is logged once (as a warning) and otherwise ignored.
  bool Reload();
  std::shared_ptr<const Material> Current() const;
  const Files& files() const { return files_; }
  // Runs after each change taken by Reload (before Reload returns). Set before anything reloads;
  // whatever it refers to outlives the reloading.
  void OnChange(std::function<void(const Material&)> f) { on_change_ = std::move(f); }

 private:
  explicit Source(Files files) : files_(std::move(files)) {}
  const Files files_;
  std::function<void(const Material&)> on_change_;
  mutable std::mutex mu_;
  std::shared_ptr<const Material> current_ ABSL_GUARDED_BY(mu_);
  std::string last_rejected_ ABSL_GUARDED_BY(mu_);
};

// The files of each channel as configured; a section without TLS keys has no files (nullopt).
std::optional<Files> ServerFiles(const config::GrpcSection& grpc);
std::optional<Files> ClientFiles(const config::ReporterSection& reporter);

// Checks every configured TLS file as start-up does: the first error, prefixed with `config_file`.
absl::Status Check(const config::Config& cfg, std::string_view config_file);

// The control server's credentials over a Source: TLS with the source's certificate (mutual TLS
// when it has a CA), callers held to `client_names` (when not empty) in the handshake, a refusal
// logged with the names the caller presented. Changes of the source reach new connections within
// about a second.
class ServerTls {
 public:
  static absl::StatusOr<std::unique_ptr<ServerTls>> Create(std::shared_ptr<Source> source,
                                                           std::vector<std::string> client_names);
  ~ServerTls();
  std::shared_ptr<grpc::ServerCredentials> credentials() const { return credentials_; }

 private:
  ServerTls() = default;
  void Publish(const Material& m);
  std::shared_ptr<Source> source_;
  int identity_fd_ = -1, ca_fd_ = -1;  // the material as gRPC's file watcher reads it
  int64_t generation_ = 0;
  std::shared_ptr<grpc::ServerCredentials> credentials_;
};

// The report client's credentials over a Source: the service verified against the CA and the
// expected name, the agent's certificate presented when there is one.
class ClientTls {
 public:
  ClientTls(std::shared_ptr<Source> source, std::string server_name)
      : source_(std::move(source)), server_name_(std::move(server_name)) {}
  // The source's material now: channels made with credentials of an older one are out of date.
  std::shared_ptr<const Material> Current() const { return source_->Current(); }
  static std::shared_ptr<grpc::ChannelCredentials> Credentials(const Material& m);
  // Sets the name to check in the service's certificate, when one is configured.
  void Apply(grpc::ChannelArguments& args) const;

 private:
  std::shared_ptr<Source> source_;
  std::string server_name_;
};

// How a channel is secured, for the log: "plaintext", "TLS" or "mutual TLS".
std::string_view Mode(const Source* source);

// Logs a channel's mode with its certificate's subject and expiry.
void LogChannel(std::string_view channel, const Source* source);

// Warns about each certificate of the sources that expires within 14 days (or has expired).
void WarnExpiring(std::string_view channel, const Source& source, SystemClock::time_point now);

// Watches the sources' files: reloads them soon after a file in their folders changes (and at
// least every 30 s), and repeats the expiry warnings once a day.
class Watcher : public obs::Part {
 public:
  struct Watched {
    std::string channel;  // for the log
    std::shared_ptr<Source> source;
  };
  explicit Watcher(std::vector<Watched> watched) : watched_(std::move(watched)) {}
  ~Watcher() override { Stop(); }

  std::string_view Name() const override { return "certificate watcher"; }
  absl::Status Start() override;
  obs::Health health() const override { return obs::Health::kServing; }
  void Stop() override;

 private:
  void Loop();
  void ReloadAll();

  std::vector<Watched> watched_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: written once to stop the loop
  std::thread thread_;
};

}  // namespace brantix::tlsx
