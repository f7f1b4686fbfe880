#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace brantix::testing {

// HTTP/2 peers that call a method and then never take the answer: they open no flow-control
// window for their streams, yet answer SETTINGS and PING, so the server sees a live connection
// whose answers cannot be sent. Frozen ones (a client stopped with SIGSTOP) open every window
// as wide as it goes and then read nothing at all, with a small receive buffer: the server's
// writes fill the socket and wait there.
class StubbornPeers {
 public:
  // `n` connections to 127.0.0.1:`port`, each with one call of `path` (a full method path)
  // carrying the encoded request `message` (under 128 bytes).
  StubbornPeers(int port, int n, const std::string& path, const std::string& message,
                bool frozen = false);
  ~StubbornPeers();
  size_t size() const { return fds_.size(); }

 private:
  static std::string Frame(int type, int flags, int stream, const std::string& payload);
  // Acknowledges SETTINGS and PING; takes nothing else.
  void Respond();

  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread responder_;
};

// HTTP/2 peers that say hello (the preface and their settings) and then nothing: connections
// that pass every handshake and never call.
class SilentPeers {
 public:
  SilentPeers(int port, int n);
  ~SilentPeers();
  SilentPeers(const SilentPeers&) = delete;
  SilentPeers& operator=(const SilentPeers&) = delete;
  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

}  // namespace brantix::testing
