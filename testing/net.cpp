/*
 * Loopback TCP helpers for tests: sockets that reserve a port, listen without accepting, or accept
 * and drop, plus a count of established connections. Port 0 in a bind lets the kernel choose, and
 * getsockname then reads the choice back. The dropping listener runs its accept loop on its own
 * thread, which shares the descriptor and an atomic counter with the owner.
 */
#include "testing/net.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brantix::testing {

int ListenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

ReservedPort::ReservedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error(std::string("reserve a port on 127.0.0.1: ") + strerror(errno));
  }
  port_ = ntohs(a.sin_port);
}

ReservedPort::~ReservedPort() { close(fd_); }

DroppingListener::DroppingListener(int port) : port_(port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 128) != 0) {
    close(fd_);
    // With -1 and no thread started, ok() is false and the destructor has nothing to stop or join.
    fd_ = -1;
    return;
  }
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // A signal, or a client that gave up before being accepted, must not end the loop.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      ++accepted_;
      close(c);
    }
  });
}

DroppingListener::~DroppingListener() {
  if (fd_ < 0) return;
  // Shutdown makes the blocked accept4 fail, which ends the thread. The close waits for the join,
  // so the loop cannot use a descriptor number that was already reused.
  shutdown(fd_, SHUT_RDWR);
  thread_.join();
  close(fd_);
}

int ConnectionsAt(int port) {
  char want[8];
  // The kernel's tables print ports as four upper-case hex digits: 8080 becomes ":1F90", the last
  // five characters of the local address. State "01" below means established.
  snprintf(want, sizeof want, ":%04X", port);
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream tcp(table);
    std::string line;
    std::getline(tcp, line);  // the heading
    while (std::getline(tcp, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state;
      in >> slot >> local >> remote >> state;
      if (local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0 && state == "01") {
        ++n;
      }
    }
  }
  return n;
}

int FreePort() {
  int port = 0;
  int fd = ListenLoopback(&port);
  // Closing gives the port back, so another process may take it before the caller binds. The
  // result is 0 if listening failed.
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace brantix::testing
