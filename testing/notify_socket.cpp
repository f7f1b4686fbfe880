/*
 * Receives notify messages on a Unix datagram socket; bind creates the file at the path, and the
 * destructor removes it.
 */
#include "testing/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace brantix::testing {

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

NotifySocket::~NotifySocket() {
  close(fd_);
  unlink(path_.c_str());
}

std::string NotifySocket::Next(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // A poll error gives "" just as a timeout does. One recv takes one whole message, cut at 4096
  // bytes.
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
  char buf[4096];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace brantix::testing
