#pragma once

#include <string>
#include <vector>

#include "testing/tempdir.h"

namespace brantix::testing {

// Certificates made by the openssl tool in a folder of their own. Every name NAME has NAME.crt
// and NAME.key (EC P-256, the key mode 0600).
class Certs {
 public:
  // A self-signed CA.
  void Ca(const std::string& name);
  // A certificate with common name `cn` and these subjectAltNames ("DNS:x", "IP:127.0.0.1"),
  // signed by the CA `ca`, valid for `days` (-1: expired yesterday).
  void Leaf(const std::string& name, const std::string& ca, const std::string& cn,
            const std::vector<std::string>& alt_names, int days = 30);

  std::string Crt(const std::string& name) const { return dir_.Join(name + ".crt"); }
  std::string Key(const std::string& name) const { return dir_.Join(name + ".key"); }
  std::string CrtPem(const std::string& name) const { return ReadFile(Crt(name)); }
  std::string KeyPem(const std::string& name) const { return ReadFile(Key(name)); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// The usual set: CA "ca" with "server" (CN server.example, DNS:server.example, IP:127.0.0.1),
// "client" (CN mgmt.example, DNS:mgmt.example), "other-client" (CN intruder.example, DNS:
// intruder.example), "expired-client" (like client, expired), "cn-client" (CN mgmt.example, no
// subjectAltName); a second CA "ca2" with "server2" and "client2" (names as server and client).
const Certs& StandardCerts();

}  // namespace brantix::testing
