#include "testing/ssh_keys.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace brantix::testing {
namespace {

// Runs ssh-keygen with `args` (no shell); its standard output, or an exception.
std::string KeyGen(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ssh-keygen"};
  argv.insert(argv.end(), args.begin(), args.end());
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    std::vector<char*> c;
    for (std::string& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    execvp("ssh-keygen", c.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("ssh-keygen " + args[0] + " failed");
  }
  return text;
}

}  // namespace

std::string SshKeys::Make(const std::string& name, const std::string& type) {
  std::string path = dir_.Join("keys/" + name);
  dir_.WriteFile("keys/.made", "");
  std::vector<std::string> args = {"-q", "-t", type, "-N", "", "-C", name, "-f", path};
  if (type == "ecdsa") args.insert(args.end(), {"-b", "256"});
  if (type == "rsa") args.insert(args.end(), {"-b", "2048"});
  KeyGen(args);
  std::string line = ReadFile(path + ".pub");
  // "TYPE BASE64 COMMENT\n" -> "TYPE BASE64"
  return line.substr(0, line.find(' ', line.find(' ') + 1));
}

std::string SshKeys::Sign(const std::string& name, const std::string& data, const std::string& ns) {
  std::string file = dir_.WriteFile("keys/signed-" + name, data);
  KeyGen({"-q", "-Y", "sign", "-n", ns, "-f", dir_.Join("keys/" + name), file});
  std::string sig = ReadFile(file + ".sig");
  unlink((file + ".sig").c_str());
  return sig;
}

std::string SshKeys::Fingerprint(const std::string& name) {
  std::string line = KeyGen({"-l", "-E", "sha256", "-f", dir_.Join("keys/" + name + ".pub")});
  // "256 SHA256:... comment (ED25519)"
  size_t at = line.find(' ') + 1;
  return line.substr(at, line.find(' ', at) - at);
}

}  // namespace brantix::testing
