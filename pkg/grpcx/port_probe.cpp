#include "pkg/grpcx/port_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace brantix::grpcx {
namespace {

using Clock = std::chrono::steady_clock;

// The port of a /proc/net/tcp address ("0100007F:1F90").
int PortOf(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return -1;
  unsigned port = 0;
  if (std::sscanf(std::string(address.substr(colon + 1)).c_str(), "%x", &port) != 1) return -1;
  return static_cast<int>(port);
}

// Whether a socket of this host's that serves `server_port` and talks to `client_port` has an
// inode: the listener accepted the connection into a descriptor.
bool Accepted(int server_port, int client_port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      if (PortOf(local) == server_port && PortOf(remote) == client_port) return inode != "0";
    }
  }
  return false;
}

}  // namespace

bool AcceptsConnections(const std::string& host, int port, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  std::string target = host;
  if (target.size() > 1 && target.front() == '[' && target.back() == ']') {
    target = target.substr(1, target.size() - 2);
  }
  if (target.empty() || target == "0.0.0.0") target = "127.0.0.1";
  if (target == "::") target = "::1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(target.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool ok = false;
  if (fd >= 0) {
    int rc = connect(fd, res->ai_addr, res->ai_addrlen);
    if (rc == 0 || errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      int err = 0;
      socklen_t len = sizeof err;
      sockaddr_storage me{};
      socklen_t me_len = sizeof me;
      if ((rc == 0 || poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) == 1) &&
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
          getsockname(fd, reinterpret_cast<sockaddr*>(&me), &me_len) == 0) {
        int mine = ntohs(me.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&me)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&me)->sin_port);
        // A healthy listener takes it within a millisecond; look again briefly until `limit`.
        for (;;) {
          ok = Accepted(port, mine);
          if (ok || Clock::now() >= until) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    }
    close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

}  // namespace brantix::grpcx
