#include "app/app.h"

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <future>

#include "app/tls_config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/certs.h"
#include "testing/log_capture.h"
#include "testing/notify_socket.h"
#include "testing/report_sink.h"
#include "testing/tempdir.h"

namespace brantix::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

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

// Reads notifications until one satisfies `want`, for at most `limit`.
bool Until(testing::NotifySocket& socket, const std::function<bool(const std::string&)>& want,
           std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (want(socket.Next(20ms))) return true;
  }
  return false;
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
  cfg.Grpc = config::GrpcSection{.Host = "127.0.0.1", .Port = 0};  // a port the system picks
  cfg.ScriptDownload = config::ScriptDownloadSection{};
  Environment env;
  env.reporter.sshd_config = dir.WriteFile("sshd_config", "ListenAddress 10.0.0.1\n");
  env.reporter.domain_dir = dir.Join("qemu/");
  App app(cfg, {"c.toml"}, env);
  std::promise<void> wedge_released, wedged;
  std::shared_future<void> released = wedge_released.get_future().share();
  std::atomic<int> passes{0};
  app.SetPassHook([&] {
    if (++passes != 2) return;
    wedged.set_value();
    released.wait();  // the second pass hangs until the test lets it go
  });
  absl::Status started = app.Start();
  ASSERT_TRUE(started.ok()) << started;
  auto ping = [](const std::string& m) { return m.find("WATCHDOG=1") != std::string::npos; };
  auto status_alone = [](const std::string& m) {
    return m.find("STATUS=") != std::string::npos && m.find("WATCHDOG=1") == std::string::npos;
  };

  EXPECT_TRUE(Until(fd, ping, 10s));  // pinged while the agent works
  wedged.get_future().wait();
  while (!fd.Next(0ms).empty()) {
  }  // what was sent before the wedge
  // Once the last sign of life is older than the limit, statuses go on without pings.
  EXPECT_TRUE(Until(fd, status_alone, 10s));
  Notifications while_wedged = Listen(fd, 1500ms);
  EXPECT_EQ(while_wedged.pings, 0);
  EXPECT_GE(while_wedged.statuses, 1);
  wedge_released.set_value();
  EXPECT_TRUE(Until(fd, ping, 10s));  // back when the pass ends

  app.Stop();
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
    cfg.Grpc = config::GrpcSection{.Host = "127.0.0.1", .Port = 0};  // a port the system picks
    if (tls) {
      cfg.Grpc->TlsCert = certs.Crt("server");
      cfg.Grpc->TlsKey = certs.Key("server");
    }
    cfg.ScriptDownload = config::ScriptDownloadSection{};
    App app(cfg, {"c.toml"});
    absl::Status started = app.Start();
    ASSERT_TRUE(started.ok()) << started;
    app.Stop();
    // The certificate's expiry is a metric, for an alert well before it comes.
    std::string text = app.metrics()->Text();
    const std::string series =
        R"(brantix_tls_certificate_expiry_timestamp_seconds{channel="control",file="cert"} )";
    size_t at = text.find(series);
    EXPECT_EQ(at != std::string::npos, tls) << text;
    if (tls) {
      double expires = std::stod(text.substr(at + series.size()));
      EXPECT_GT(expires,
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                    .count());
      EXPECT_EQ(log.WithMsg("control channel: TLS").size(), 1u);
      EXPECT_EQ(log.WithMsg("report channel: plaintext").size(), 1u);
    } else {
      for (const std::string& line : log.Lines()) {
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(" channel: ")));
      }
    }
  }
}

TEST(Tls, CheckNamesTheFileThatSetTheKey) {
  testing::TempDir dir;
  config::Config cfg;
  cfg.Grpc = config::GrpcSection{.TlsCert = dir.Join("none.crt"), .TlsKey = dir.Join("none.key")};
  cfg.Reporter = config::ReporterSection{};
  config::Origins origins{.main = "/etc/brantix/config.toml", .keys = {}};
  absl::Status s = CheckTls(cfg, origins);
  EXPECT_THAT(std::string(s.message()),
              HasSubstr("/etc/brantix/config.toml: [Grpc] tls_cert \"" + dir.Join("none.crt")));
  origins.keys["Grpc.tls_cert"] = "/etc/brantix/config.d/10-tls.toml";
  EXPECT_THAT(std::string(CheckTls(cfg, origins).message()),
              HasSubstr("/etc/brantix/config.d/10-tls.toml: [Grpc] tls_cert \""));
  cfg.Grpc = config::GrpcSection{};
  cfg.Reporter = config::ReporterSection{.TlsCa = dir.Join("ca.crt")};
  EXPECT_THAT(std::string(CheckTls(cfg, origins).message()),
              HasSubstr("/etc/brantix/config.toml: [Reporter] tls_ca \"" + dir.Join("ca.crt")));
  cfg.Reporter = config::ReporterSection{};
  EXPECT_TRUE(CheckTls(cfg, origins).ok());  // no TLS: nothing to read
}

}  // namespace
}  // namespace brantix::app

namespace brantix::app {
namespace {

// What a reload tells apart: keys a running agent takes, keys that wait for a start, and nothing
// at all for an equal configuration.
TEST(Reload, DifferencesNameEachKeyAndWhetherItWaitsForAStart) {
  auto decode = [](const std::string& extra) {
    absl::StatusOr<config::Config> c = config::Decode(
        "[Log]\nlevel='info'\n[Reporter]\naddr='m:1'\ninterval=30\n[Grpc]\nport=8080\n" + extra +
            "\n[ScriptDownload]\nurl='http://s/'\n",
        "c.toml");
    EXPECT_TRUE(c.ok()) << c.status();
    return *c;
  };
  const config::Config base = decode("");
  EXPECT_TRUE(Differences(base, base).empty());
  std::vector<Change> d =
      Differences(base, decode("max_calls=4\nclient_names=['a','b']\nhost='::'"));
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].key, "[Grpc] host");
  EXPECT_TRUE(d[0].at_next_start);
  EXPECT_EQ(d[1].key, "[Grpc] client_names");
  EXPECT_EQ(d[1].before, "[]");
  EXPECT_EQ(d[1].after, "[\"a\", \"b\"]");
  EXPECT_FALSE(d[1].at_next_start);
  EXPECT_EQ(d[2].key, "[Grpc] max_calls");
  EXPECT_EQ(d[2].before, "(as the limits allow)");
  EXPECT_EQ(d[2].after, "4");
  config::Origins origins{.main = "c.toml", .keys = {{"Grpc.host", "d/50.toml"}}};
  EXPECT_EQ(AtNextStart(d[0], origins),
            "[Grpc] host: changed in d/50.toml; takes effect at the next start");
}

// The checks of a reload are the start's: a drop-in's unknown key is told even when the file
// fails, so that its suggestion comes with the error it explains.
TEST(Reload, LoadCheckedKeepsTheWarningsOfAFileThatFails) {
  testing::TempDir dir;
  std::string main = dir.WriteFile("c.toml",
                                   "[Log]\n[Reporter]\naddr='m:1'\nintervall=30\n[Grpc]\nport=1\n["
                                   "ScriptDownload]\nurl='http://s/'\n");
  std::vector<std::string> warnings;
  absl::StatusOr<config::Loaded> l = LoadChecked(main, &warnings);
  ASSERT_FALSE(l.ok());
  EXPECT_THAT(std::string(l.status().message()), HasSubstr("interval must be"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("did you mean interval?"));
}

}  // namespace
}  // namespace brantix::app

namespace brantix::app {
namespace {

// Reloads while passes run and the status is read on other threads: each reload is taken whole
// (the next pass reports to the new address), a broken file changes nothing, and nothing races.
TEST(Reload, TakenWhilePassesRunAndStatusIsRead) {
  testing::TempDir dir;
  testing::ReportSink first, second;
  auto text = [&](const testing::ReportSink& sink, const std::string& extra) {
    return "[Log]\nlevel = 'info'\n[Reporter]\naddr = '" + sink.Address() +
           "'\ninterval = 1\nip = '10.0.0.1'\n" + extra +
           "[Grpc]\nhost = '127.0.0.1'\nport = 0\n[ScriptDownload]\nurl = 'http://127.0.0.1:1/'\n";
  };
  std::string path = dir.WriteFile("c.toml", text(first, ""));
  absl::StatusOr<config::Loaded> loaded = LoadChecked(path, nullptr);
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  Environment env;
  std::filesystem::create_directories(dir.Join("qemu"));
  env.reporter.domain_dir = dir.Join("qemu/");
  env.reporter.state_dir = dir.Join("qemu/");
  App app(loaded->config, loaded->files, env);
  ASSERT_TRUE(app.Start().ok());
  ASSERT_TRUE(first.WaitFor(1, 10s));

  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      brantix::v1::StatusResponse s;
      app.FillStatus(brantix::v1::StatusRequest(), &s);
      EXPECT_EQ(s.config_files_size(), 1);
    }
  });
  for (int i = 0; i < 20; ++i) {
    dir.WriteFile("c.toml",
                  text(i % 2 ? second : first, "keep_stale_passes = " + std::to_string(i) + "\n"));
    EXPECT_TRUE(app.Reload(path));
  }
  dir.WriteFile("c.toml", text(second, "keep_stale_passes = 1001\n"));  // out of range
  EXPECT_FALSE(app.Reload(path));
  size_t before = second.Reports().size();
  EXPECT_TRUE(second.WaitFor(before + 1, 10s)) << "the last good reload stands";
  brantix::v1::StatusResponse s;
  app.FillStatus(brantix::v1::StatusRequest(), &s);
  EXPECT_FALSE(s.last_reload().ok());
  EXPECT_THAT(s.last_reload().error(), HasSubstr("keep_stale_passes"));
  EXPECT_EQ(s.limits().keep_stale_passes(), 19);
  EXPECT_EQ(s.report_addr(), second.Address());
  done = true;
  reader.join();
  app.Stop();
}

}  // namespace
}  // namespace brantix::app

namespace brantix::app {
namespace {

// on_change turned on by a reload: the agent follows the host from then on, though it started
// with no watch (a report comes at a change, long before the hour's interval).
TEST(Reload, OnChangeTurnedOnFollowsTheHost) {
  testing::TempDir dir;
  testing::ReportSink sink;
  auto text = [&](bool on_change) {
    return "[Log]\n[Reporter]\naddr = '" + sink.Address() +
           "'\ninterval = 3600\nip = '10.0.0.1'\non_change = " + (on_change ? "true" : "false") +
           "\n[Grpc]\nhost = '127.0.0.1'\nport = 0\n[ScriptDownload]\nurl = 'http://s/'\n";
  };
  std::string path = dir.WriteFile("c.toml", text(false));
  absl::StatusOr<config::Loaded> loaded = LoadChecked(path, nullptr);
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  std::filesystem::create_directories(dir.Join("qemu"));
  std::filesystem::create_directories(dir.Join("run"));
  Environment env;
  env.reporter.domain_dir = dir.Join("qemu/");
  env.reporter.state_dir = dir.Join("run/");
  App app(loaded->config, loaded->files, env);
  ASSERT_TRUE(app.Start().ok());
  dir.WriteFile("c.toml", text(true));
  ASSERT_TRUE(app.Reload(path));
  dir.WriteFile("run/vm1.xml", "<domstatus state='running'/>");
  EXPECT_TRUE(sink.WaitFor(1, 20s)) << "a change is followed after the reload";
  // The pass that sent it ends a moment after the sink has the report.
  for (int i = 0; i < 1000 && !app.collector()->Last(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(app.collector()->Last());
  EXPECT_EQ(app.collector()->Last()->trigger, "change");
  app.Stop();
}

}  // namespace
}  // namespace brantix::app
