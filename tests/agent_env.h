#pragma once

#include <signal.h>

#include <chrono>
#include <string>

#include "testing/agent_process.h"
#include "testing/tempdir.h"

namespace brantix::testing {

struct ConfigValues {
  int port = 0;
  std::string report_addr = "127.0.0.1:1";
  int interval = 3600;
  std::string url = "http://127.0.0.1:1/";
  std::string log_file = "stdout";
  std::string level = "info";
  std::string grpc_extra{};      // more lines of [Grpc]
  std::string reporter_extra{};  // more lines of [Reporter]
};

inline std::string ConfigText(const ConfigValues& v) {
  return "[Log]\nfile = \"" + v.log_file + "\"\nlevel = \"" + v.level +
         "\"\n\n[Reporter]\naddr = \"" + v.report_addr +
         "\"\ninterval = " + std::to_string(v.interval) + "\n" + v.reporter_extra +
         "\n[Grpc]\nhost = \"127.0.0.1\"\nport = " + std::to_string(v.port) + "\n" + v.grpc_extra +
         "\n[ScriptDownload]\nurl = \"" + v.url + "\"\n";
}

// True once the process has its handlers for SIGINT, SIGQUIT and SIGTERM in place.
inline bool StopSignalsCaught(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("SigCgt:\t");
  if (at == std::string::npos) return false;
  unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  auto bit = [](int sig) { return 1ull << (sig - 1); };
  return (mask & bit(SIGINT)) && (mask & bit(SIGQUIT)) && (mask & bit(SIGTERM));
}

inline bool WaitUntilReady(AgentProcess& agent, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (agent.Stdout().find("grpc server listening on:") != std::string::npos &&
        StopSignalsCaught(agent.pid())) {
      return true;
    }
    if (agent.Wait(std::chrono::milliseconds(0)) != -1) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace brantix::testing
