#include "pkg/sdnotify/sdnotify.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/fake_clock.h"
#include "testing/notify_socket.h"
#include "testing/tempdir.h"

namespace brantix::sdnotify {
namespace {

using ::testing::HasSubstr;

// Points NOTIFY_SOCKET at a socket of the test's own for as long as it lives.
class NotifySocket : public testing::NotifySocket {
 public:
  NotifySocket() : testing::NotifySocket(dir_.Join("notify")) {
    setenv("NOTIFY_SOCKET", path().c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
  }
  std::string Next(int ms) { return testing::NotifySocket::Next(std::chrono::milliseconds(ms)); }

 private:
  static inline testing::TempDir dir_;
};

TEST(Notifier, WithoutANotifySocketNothingRuns) {
  unsetenv("NOTIFY_SOCKET");
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  Notifier n({});
  const auto before = threads();
  EXPECT_TRUE(n.Start().ok());
  EXPECT_LE(threads(), before) << "a thread started with nothing to notify";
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

// A pass that ends says so at once (STATUS=), at most once a second, and never after the stop.
TEST(Notifier, AChangedStatusIsToldAtOnceButNotTooOften) {
  NotifySocket sock;
  testing::FakeClock clock;  // the periodic status (every 30 s) never comes
  std::atomic<int> pass{0};
  Notifier n({[] { return true; }, [&] { return "pass " + std::to_string(pass.load()); }}, &clock);
  ASSERT_TRUE(n.Start().ok());
  pass = 1;
  n.StatusChanged();
  EXPECT_EQ(sock.Next(1000), "STATUS=pass 1");
  pass = 2;
  clock.Advance(Notifier::kStatusGap - std::chrono::milliseconds(1));
  n.StatusChanged();  // too soon: left to the periodic status
  clock.Advance(std::chrono::milliseconds(1));
  pass = 3;
  n.StatusChanged();
  EXPECT_EQ(sock.Next(1000), "STATUS=pass 3");
  n.Ready();
  EXPECT_EQ(sock.Next(1000), "READY=1\nSTATUS=pass 3");
  clock.Advance(Notifier::kStatusGap);
  n.Stopping();
  pass = 4;
  n.StatusChanged();  // after the stop
  EXPECT_EQ(sock.Next(1000), "STOPPING=1\nSTATUS=stopping");
  n.Stop();
  EXPECT_EQ(sock.Next(0), "");
}

}  // namespace
}  // namespace brantix::sdnotify
