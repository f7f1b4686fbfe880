#include "pkg/sdnotify/sdnotify.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/tempdir.h"

namespace brantix::sdnotify {
namespace {

using ::testing::HasSubstr;

// A NOTIFY_SOCKET of the test's own: the datagrams the notifier sends.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = dir_.Join("notify");
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    close(fd_);
  }
  // The next message, or "" after `ms`.
  std::string Next(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return "";
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  testing::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(Notifier, WithoutANotifySocketNothingRuns) {
  unsetenv("NOTIFY_SOCKET");
  Notifier n({});
  EXPECT_TRUE(n.Start().ok());
  n.Ready();
  n.Stopping();
  EXPECT_FALSE(n.Watchdog().has_value());
}

// The watchdog is pinged at half its period while the agent is alive, and no longer once a part
// is wedged; STATUS goes on.
TEST(Notifier, PingsOnlyWhileAlive) {
  NotifySocket sock;
  setenv("WATCHDOG_USEC", "400000", 1);
  std::atomic<bool> alive{true};
  Notifier n({[&] { return alive.load(); }, [] { return std::string("serving; 3 domains"); }});
  ASSERT_TRUE(n.Watchdog().has_value());
  EXPECT_EQ(*n.Watchdog(), std::chrono::microseconds(400000));
  ASSERT_TRUE(n.Start().ok());
  n.Ready();
  EXPECT_EQ(sock.Next(1000), "READY=1\nSTATUS=serving; 3 domains");
  EXPECT_EQ(sock.Next(1000), "STATUS=serving; 3 domains\nWATCHDOG=1");
  EXPECT_EQ(sock.Next(1000), "STATUS=serving; 3 domains\nWATCHDOG=1");
  alive = false;
  sock.Next(1000);  // one may have been on its way
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sock.Next(1000), "STATUS=serving; 3 domains");
  n.Stopping();
  bool stopping = false;
  for (std::string m; !stopping && !(m = sock.Next(1000)).empty();) {
    stopping = m == "STOPPING=1\nSTATUS=stopping";
  }
  EXPECT_TRUE(stopping);
  n.Stop();
}

}  // namespace
}  // namespace brantix::sdnotify
