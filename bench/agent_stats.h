#pragma once

// What the benchmarks read of a running agent, and how they start one.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "center/reporter/testing_domains.h"
#include "pkg/cmd_client/cmd_client.h"
#include "testing/agent_process.h"
#include "testing/tempdir.h"

namespace brantix::testing {

// A "Key:   N kB" (or plain number) line of /proc/PID/status; -1 when absent.
inline long StatusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}
inline long RssKb(pid_t pid) { return StatusField(pid, "VmRSS"); }

// User + system CPU time of a process, in clock ticks.
inline long CpuTicks(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

inline long OpenFds(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Listening, and the stop signals caught.
inline bool Ready(AgentProcess& agent) {
  std::string status = ReadFile("/proc/" + std::to_string(agent.pid()) + "/status");
  size_t at = status.find("SigCgt:\t");
  return agent.Stdout().find("listening on") != std::string::npos && at != std::string::npos &&
         (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << (SIGTERM - 1)));
}

// A configuration logging at info to DIR/agent.log.
inline std::string Config(TempDir& dir, int port, const std::string& report, int interval,
                          const std::string& url = "http://127.0.0.1:1/") {
  return dir.WriteFile("c.toml",
                       "[Log]\nfile = \"" + dir.Join("agent.log") +
                           "\"\nlevel = \"info\"\n[Reporter]\naddr = \"" + report +
                           "\"\ninterval = " + std::to_string(interval) +
                           "\n[Grpc]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) +
                           "\n[ScriptDownload]\nurl = \"" + url + "\"\n");
}

// A made-up host in DIR: `domains` definitions with real 20G qcow2 images, an sshd_config, and
// the folders of the namespace; the binds that put them over the agent's host paths.
inline std::vector<std::pair<std::string, std::string>> MakeHost(TempDir& dir, int domains) {
  for (const char* d : {"qemu", "run", "ssh", "data", "scratch"})
    std::filesystem::create_directories(dir.Join(d));
  dir.WriteFile("ssh/sshd_config", "ListenAddress 10.0.0.5\n");
  for (int i = 0; i < domains; ++i) {
    std::string name = "vm" + std::to_string(i);
    dir.WriteFile(
        "qemu/" + name + ".xml",
        reporter::DomainXml(name, "u" + std::to_string(i), "4194304", "4", "", {"a", "b", "c"}));
    std::string img = dir.Join("data/" + name + "img/" + name + ".disk");
    std::filesystem::create_directories(std::filesystem::path(img).parent_path());
    cmd_client::ExecProxyWithTimeout(ctx::Background(), std::chrono::seconds(10), "qemu-img",
                                     {"create", "-q", "-f", "qcow2", img, "20G"});
  }
  return {{dir.Join("qemu"), "/etc/libvirt/qemu"},
          {dir.Join("run"), "/var/run/libvirt/qemu"},
          {dir.Join("ssh"), "/etc/ssh"},
          {dir.Join("data"), "/opt/data"}};
}

}  // namespace brantix::testing
