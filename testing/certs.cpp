/*
 * Makes throwaway certificate authorities and certificates for tests by running the openssl
 * program. Ca writes a self-signed pair; Leaf writes a key and a request, then signs the request
 * with an authority that Ca must have made before. StandardCerts builds one shared set on first
 * use.
 */
#include "testing/certs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "absl/strings/str_join.h"
#include "gtest/gtest.h"

extern char** environ;

namespace brantix::testing {
namespace {

// Runs openssl with `args`, its output discarded; a failure fails the test.
void OpenSsl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  // Collected after the insert above, which may move the strings.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The assertion returns from this function only: the caller goes on, with the test already
  // marked as failed.
  ASSERT_EQ(err, 0) << "cannot run openssl";
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "openssl failed: " << absl::StrJoin(args, " ");
}

}  // namespace

void Certs::Ca(const std::string& name) {
  OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", Key(name), "-out", Crt(name), "-days", "3650", "-subj", "/CN=" + name});
  chmod(Key(name).c_str(), 0600);
}

void Certs::Leaf(const std::string& name, const std::string& ca, const std::string& cn,
                 const std::vector<std::string>& alt_names, int days) {
  std::string csr = dir_.Join(name + ".csr");
  OpenSsl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           Key(name), "-out", csr, "-subj", "/CN=" + cn});
  // The extensions are given at signing through a file, because openssl x509 does not copy them
  // from the request by default.
  std::string ext = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n";
  if (!alt_names.empty()) ext += "subjectAltName=" + absl::StrJoin(alt_names, ",") + "\n";
  std::string ext_file = dir_.WriteFile(name + ".ext", ext);
  OpenSsl({"x509", "-req", "-in", csr, "-CA", Crt(ca), "-CAkey", Key(ca), "-CAcreateserial", "-out",
           Crt(name), "-days", std::to_string(days), "-extfile", ext_file});
  chmod(Key(name).c_str(), 0600);
}

const Certs& StandardCerts() {
  // Made once per test process; the folder goes with the process's static objects at exit.
  static Certs certs;
  // The initializer of a local static runs once even when several threads call at the same time;
  // the others wait until the set is complete.
  static const bool made = [] {
    certs.Ca("ca");
    certs.Leaf("server", "ca", "server.example", {"DNS:server.example", "IP:127.0.0.1"});
    certs.Leaf("client", "ca", "mgmt.example", {"DNS:mgmt.example"});
    certs.Leaf("other-client", "ca", "intruder.example", {"DNS:intruder.example"});
    // A lifetime of -1 days puts the end date a day before the signing, so the certificate is
    // expired from the start.
    certs.Leaf("expired-client", "ca", "mgmt.example", {"DNS:mgmt.example"}, -1);
    certs.Leaf("cn-client", "ca", "mgmt.example", {});
    certs.Ca("ca2");
    // Same names as "server" but signed by the second authority, so that only the issuer tells
    // them apart.
    certs.Leaf("server2", "ca2", "server.example", {"DNS:server.example", "IP:127.0.0.1"});
    certs.Leaf("client2", "ca2", "mgmt.example", {"DNS:mgmt.example"});
    return true;
  }();
  (void)made;
  return certs;
}

}  // namespace brantix::testing
