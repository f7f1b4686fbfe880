#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace brantix::testing {

// A free TCP port on 127.0.0.1 (free at the time of asking).
int FreePort();

// A port on 127.0.0.1 held for a server a test starts later: bound with SO_REUSEADDR but not
// listening, so that a connection to it is refused until that server (which sets SO_REUSEADDR,
// as gRPC's do) binds and listens there too, and the system hands the port to nobody else
// meanwhile.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A socket listening on 127.0.0.1 at a free port that never accepts; its port in `*port`.
int ListenLoopback(int* port);

// A service that is down in the way that can be counted: it takes every connection on 127.0.0.1
// (at `port`, or a free one) and drops it at once, counting the connection attempts.
class DroppingListener {
 public:
  explicit DroppingListener(int port = 0);
  ~DroppingListener();
  DroppingListener(const DroppingListener&) = delete;
  DroppingListener& operator=(const DroppingListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  int port_ = 0;
  int fd_ = -1;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Established TCP connections whose local port is `port` (at a service: the connections it holds
// open), from /proc/net/tcp and tcp6.
int ConnectionsAt(int port);

}  // namespace brantix::testing
