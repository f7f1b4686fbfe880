/*
 * Finds out whether the listener takes a connection by making one and asking the listener about
 * it. The client socket is bound first so that its port identifies the connection, then the
 * connect is started, and WaitAccepted's answer for that port is the result.
 */
#include "pkg/net/port_probe.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "pkg/sys/address.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/fd.h"

namespace brantix::net {

bool AcceptsConnections(Listener& listener, const sys::Host& host,
                        std::chrono::milliseconds limit) {
  // Fixed before the address lookup, so time spent there counts against the limit too.
  auto until = sys::SteadyNow() + limit;
  absl::StatusOr<std::vector<sockaddr_storage>> addrs =
      sys::Resolve(host.Local(), listener.port(), false);
  if (!addrs.ok()) return false;
  sockaddr_storage to = addrs->front();
  socklen_t len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  sys::Fd fd(socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // The local port is known before the connection is made, so the listener's news of it is
  // never missed.
  sockaddr_storage me{};
  me.ss_family = to.ss_family;
  // The zeroed address has port 0, so the kernel picks a free port, which getsockname then reads
  // back.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&me), len) != 0) return false;
  socklen_t me_len = sizeof me;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&me), &me_len) != 0) return false;
  int mine = ntohs(me.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&me)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&me)->sin_port);
  // On a non-blocking socket EINPROGRESS means the handshake is under way, not that it failed.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), len) != 0 && errno != EINPROGRESS) {
    return false;
  }
  return listener.WaitAccepted(mine, until);
}

}  // namespace brantix::net
