#pragma once

#include <chrono>
#include <string>

namespace brantix::testing {

// A NOTIFY_SOCKET of the test's own (a datagram socket at `path`): what a process sends with
// sd_notify arrives here.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next message, or "" when none came within `limit`.
  std::string Next(std::chrono::milliseconds limit);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace brantix::testing
