#include "pkg/grpcx/accept_guard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace brantix::grpcx {
namespace {

std::atomic<int> keep_from{0};
std::atomic<uint64_t> shed{0};
std::atomic<int> spare{-1};  // a descriptor closed to make room for taking a connection to close

int RawAccept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  return static_cast<int>(syscall(SYS_accept4, fd, addr, len, flags));
}

// Takes and closes every connection waiting on `fd`; ends as accept4 does when none is left.
int ShedBacklog(int fd, int taken) {
  if (taken >= 0) {
    close(taken);
    shed.fetch_add(1, std::memory_order_relaxed);
  }
  for (;;) {
    int c = RawAccept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0 && (errno == EMFILE || errno == ENFILE)) {
      // No descriptor at all: give up the spare to take one connection, then get it back.
      int s = spare.exchange(-1);
      if (s < 0) break;
      close(s);
      c = RawAccept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      int again = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (c >= 0) {
        close(c);
        shed.fetch_add(1, std::memory_order_relaxed);
        if (again < 0) again = open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      spare.store(again);
      if (c < 0) break;
      continue;
    }
    if (c < 0) break;  // EAGAIN: the backlog is empty (or another error: let the next try see it)
    close(c);
    shed.fetch_add(1, std::memory_order_relaxed);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

void GuardAccept(int keep) {
  keep_from.store(keep);
  static std::once_flag once;
  std::call_once(once, [] { spare.store(open("/dev/null", O_RDONLY | O_CLOEXEC)); });
}

uint64_t ConnectionsShed() { return shed.load(std::memory_order_relaxed); }

bool AcceptGuarded() {
  // The accept4 that a library's call binds to is the first one the dynamic linker finds.
  return dlsym(RTLD_DEFAULT, "accept4") == reinterpret_cast<void*>(&::accept4);
}

}  // namespace brantix::grpcx

// gRPC's listener accepts through here (see accept_guard.h).
extern "C" __attribute__((visibility("default"))) int accept4(int fd, sockaddr* addr,
                                                              socklen_t* len, int flags) {
  using namespace brantix::grpcx;
  int c = RawAccept4(fd, addr, len, flags);
  if (c >= 0) {
    int limit = keep_from.load(std::memory_order_relaxed);
    if (limit > 0 && c >= limit) return ShedBacklog(fd, c);
    return c;
  }
  if (errno == EMFILE || errno == ENFILE) return ShedBacklog(fd, -1);
  return -1;
}
