#include "app/app.h"

#include <stdlib.h>

#include <future>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/certs.h"
#include "testing/log_capture.h"
#include "testing/net.h"
#include "testing/notify_socket.h"
#include "testing/report_sink.h"
#include "testing/tempdir.h"

namespace brantix::app {
namespace {

using namespace std::chrono_literals;

// Counts the watchdog pings and status lines sent to a NOTIFY_SOCKET over `period`.
struct Notifications {
  int pings = 0, statuses = 0;
};
Notifications Listen(testing::NotifySocket& socket, std::chrono::milliseconds period) {
  Notifications n;
  auto until = std::chrono::steady_clock::now() + period;
  while (std::chrono::steady_clock::now() < until) {
    std::string m = socket.Next(20ms);
    n.pings += m.find("WATCHDOG=1") != std::string::npos;
    n.statuses += m.find("STATUS=") != std::string::npos;
  }
  return n;
}

// A collector pass that hangs stops the watchdog pings (systemd would restart the agent), though
// the notifier itself goes on; they come back when the pass ends.
TEST(Watchdog, AWedgedCollectorStopsThePings) {
  testing::TempDir dir;
  testing::ReportSink sink;
  testing::NotifySocket fd(dir.Join("notify"));
  setenv("NOTIFY_SOCKET", fd.path().c_str(), 1);
  setenv("WATCHDOG_USEC", "600000", 1);

  config::Config cfg;
  cfg.Log = config::LogSection{};
  cfg.Reporter = config::ReporterSection{.Addr = sink.Address(), .Interval = 1};
  cfg.Grpc = config::GrpcSection{.Host = "127.0.0.1", .Port = testing::FreePort()};
  cfg.ScriptDownload = config::ScriptDownloadSection{};
  config::HostPaths paths;
  paths.sshd_config = dir.WriteFile("sshd_config", "ListenAddress 10.0.0.1\n");
  paths.domain_dir = dir.Join("qemu/");
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  App app(ctx::NewContext(c, cancel), cfg, paths);
  std::promise<void> wedge_released;
  std::shared_future<void> released = wedge_released.get_future().share();
  std::atomic<int> passes{0};
  app.SetPassHook([&] {
    if (++passes == 2) released.wait();  // the second pass hangs until the test lets it go
  });
  auto cleanup = app.Start();
  ASSERT_TRUE(cleanup.ok()) << cleanup.status();

  Notifications before = Listen(fd, 900ms);  // the first pass is due after 1 s
  EXPECT_GE(before.pings, 2);
  while (passes < 2) std::this_thread::sleep_for(10ms);
  Listen(fd, 400ms);  // the last sign of life ages past the limit
  Notifications wedged = Listen(fd, 1500ms);
  EXPECT_EQ(wedged.pings, 0);
  EXPECT_GE(wedged.statuses, 3);
  wedge_released.set_value();
  Notifications after = Listen(fd, 1000ms);
  EXPECT_GE(after.pings, 1);

  (*cleanup)();
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
}

// The channels' modes are logged only when some channel uses TLS: a configuration without the
// TLS keys logs what it always did, at every level.
TEST(Tls, ChannelModesAreLoggedOnlyWithTls) {
  testing::LogCapture& log = testing::LogCapture::Get();
  const testing::Certs& certs = testing::StandardCerts();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    log.Clear();
    config::Config cfg;
    cfg.Log = config::LogSection{};
    cfg.Reporter = config::ReporterSection{.Addr = "127.0.0.1:1", .Interval = 3600};
    cfg.Grpc = config::GrpcSection{.Host = "127.0.0.1", .Port = testing::FreePort()};
    if (tls) {
      cfg.Grpc->TlsCert = certs.Crt("server");
      cfg.Grpc->TlsKey = certs.Key("server");
    }
    cfg.ScriptDownload = config::ScriptDownloadSection{};
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    App app(ctx::NewContext(c, cancel), cfg, config::HostPaths{});
    auto cleanup = app.Start();
    ASSERT_TRUE(cleanup.ok()) << cleanup.status();
    (*cleanup)();
    if (tls) {
      EXPECT_EQ(log.WithMsg("control channel: TLS").size(), 1u);
      EXPECT_EQ(log.WithMsg("report channel: plaintext").size(), 1u);
    } else {
      for (const std::string& line : log.Lines()) {
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(" channel: ")));
      }
    }
  }
}

}  // namespace
}  // namespace brantix::app
