#pragma once

#include <string>

#include "testing/tempdir.h"

namespace brantix::testing {

// Publisher keys made with ssh-keygen in a folder of the test, and signatures made with them
// ("ssh-keygen -Y sign"), as a publisher makes them.
class SshKeys {
 public:
  explicit SshKeys(TempDir& dir) : dir_(dir) {}
  // Makes the key `name` of `type` ("ed25519", "ecdsa", "rsa"); its public line "TYPE BASE64".
  std::string Make(const std::string& name, const std::string& type);
  // The armored signature of `data` by key `name` for `ns`.
  std::string Sign(const std::string& name, const std::string& data,
                   const std::string& ns = "brantix-script");
  // The fingerprint ssh-keygen -l gives the key ("SHA256:...").
  std::string Fingerprint(const std::string& name);

 private:
  TempDir& dir_;
};

}  // namespace brantix::testing
