#pragma once

#include <chrono>
#include <string>

#include "absl/status/statusor.h"

namespace brantix::tlsx {

using SystemClock = std::chrono::system_clock;

// What a certificate says about itself, for the log.
struct CertInfo {
  std::string subject;  // one line, RFC 2253
  SystemClock::time_point not_after;
};

// The TLS files of one channel, by their configuration keys. Empty paths are not used.
struct Files {
  enum class Role { kServer, kClient };
  Role role = Role::kServer;  // the control port serves; the report channel is a client
  std::string section;        // "Grpc" or "Reporter", for messages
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

// A time as the log writes it.
std::string Utc(SystemClock::time_point t);

}  // namespace brantix::tlsx
