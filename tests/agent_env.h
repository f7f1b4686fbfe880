#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "testing/agent_process.h"
#include "testing/tempdir.h"

namespace brantix::testing {

struct ConfigValues {
  int port = 0;  // 0: one the system picks (read it back with WaitUntilReady)
  std::string report_addr = "127.0.0.1:1";
  int interval = 3600;
  std::string url = "http://127.0.0.1:1/";
  std::string log_file = "stdout";
  std::string level = "info";
  std::string grpc_extra{};      // more lines of [Grpc]
  std::string reporter_extra{};  // more lines of [Reporter]
  std::string download_extra{};  // more lines of [ScriptDownload]
  std::string tail{};            // more tables at the end
};

inline std::string ConfigText(const ConfigValues& v) {
  return "[Log]\nfile = \"" + v.log_file + "\"\nlevel = \"" + v.level +
         "\"\n\n[Reporter]\naddr = \"" + v.report_addr +
         "\"\ninterval = " + std::to_string(v.interval) + "\n" + v.reporter_extra +
         "\n[Grpc]\nhost = \"127.0.0.1\"\nport = " + std::to_string(v.port) + "\n" + v.grpc_extra +
         "\n[ScriptDownload]\nurl = \"" + v.url + "\"\n" + v.download_extra + v.tail;
}

// Standard error without the start's "report ip: ..." hints (a test host has no ListenAddress).
inline std::string WithoutHints(const std::string& err) {
  std::string out;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(at, 11, "report ip: ") != 0) out.append(err, at, end - at);
    at = end;
  }
  return out;
}

// The body of GET http://127.0.0.1:PORT/metrics.
inline std::string Scrape(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, n);
  }
  close(fd);
  size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

// The metrics port as the agent's "started" entry in `log` names it (a loopback address), or 0.
inline int MetricsPort(const std::string& log) {
  size_t at = log.find(R"("metrics":"127.0.0.1:)");
  return at == std::string::npos ? 0 : std::stoi(log.substr(at + 21));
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

// The port of the "grpc server listening on: HOST:PORT" line in `out`, or 0.
inline int ListeningPort(const std::string& out) {
  static const std::string kLine = "grpc server listening on: ";
  size_t at = out.find(kLine);
  size_t end = at == std::string::npos ? at : out.find('\n', at);
  if (end == std::string::npos) return 0;
  std::string address = out.substr(at + kLine.size(), end - at - kLine.size());
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// The port of the agent's "grpc server listening on: HOST:PORT" line, once it is there and the
// stop signals are caught; 0 when that does not happen within `limit` (or the agent ended).
inline int WaitUntilReady(AgentProcess& agent, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (int port = ListeningPort(agent.Stdout()); port > 0 && StopSignalsCaught(agent.pid())) {
      return port;
    }
    if (agent.Wait(std::chrono::milliseconds(0)) != -1) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

}  // namespace brantix::testing
