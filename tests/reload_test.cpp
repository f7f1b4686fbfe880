// SIGHUP reads the configuration again: what may change applies in the running process, a
// configuration that fails the checks changes nothing, and the status says which happened.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent.grpc.pb.h"
#include "control.grpc.pb.h"
#include "gmock/gmock.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "health.grpc.pb.h"
#include "testing/report_sink.h"
#include "tests/agent_env.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

brantix::v1::StatusResponse Status(const std::shared_ptr<grpc::Channel>& channel,
                                   bool last_report = false) {
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + 10s);
  brantix::v1::StatusRequest req;
  req.set_last_report(last_report);
  brantix::v1::StatusResponse resp;
  grpc::Status s = brantix::v1::Agent::NewStub(channel)->Status(&c, req, &resp);
  EXPECT_TRUE(s.ok()) << s.error_message();
  return resp;
}

// Polls the status until `done` holds (a reload is applied on the agent's main thread, after
// the signal has been delivered: there is no event to wait for from outside).
template <typename F>
brantix::v1::StatusResponse StatusUntil(const std::shared_ptr<grpc::Channel>& channel, F done) {
  brantix::v1::StatusResponse s;
  for (int i = 0; i < 1000; ++i) {
    s = Status(channel);
    if (done(s)) break;
    std::this_thread::sleep_for(10ms);
  }
  return s;
}

const std::string kIp = "ip = \"10.0.0.5\"\n";

double MetricValue(const std::string& text, const std::string& name) {
  size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

TEST(Reload, AppliesWhatMayChangeAndRefusesABrokenConfiguration) {
  TempDir dir;
  ReportSink first, second;
  // Calls that run across the reload: each program takes a moment.
  std::string virsh = dir.WriteFile("virsh", "#!/bin/sh\nsleep 1\necho \"$@\"\n", 0755);
  const std::string metrics = "\n[Metrics]\naddr = \"127.0.0.1:0\"\n";
  std::string cfg = dir.WriteFile("c.toml", ConfigText({.report_addr = first.Address(),
                                                        .interval = 3600,
                                                        .reporter_extra = kIp,
                                                        .tail = metrics}));
  AgentProcess agent(
      {.args = {"-c", cfg}, .binds = {{virsh, "/usr/bin/virsh"}}, .scratch = dir.Join("scratch")});
  int port = WaitUntilReady(agent, 20s);
  ASSERT_GT(port, 0) << agent.Stderr();
  ASSERT_TRUE(first.WaitFor(1, 20s));
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  int metrics_port = MetricsPort(agent.Stdout());
  ASSERT_GT(metrics_port, 0);
  EXPECT_EQ(MetricValue(Scrape(metrics_port), "brantix_config_last_reload_successful"), 1);
  EXPECT_EQ(Status(channel).last_reload().at_unix(), 0);

  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  auto stub = ::control::VMCreationService::NewStub(channel);
  for (int i = 0; i < 20; ++i) {
    callers.emplace_back([&, i] {
      grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + 60s);
      ::control::OperationVMRequest req;
      req.set_uuid("vm" + std::to_string(i));
      req.set_action("start_vm");
      ::control::OperationVMResponse resp;
      if (stub->OperationVM(&c, req, &resp).ok()) ++ok;
    });
  }
  for (int i = 0; i < 500 && Status(channel).calls().running() < 20; ++i) {
    std::this_thread::sleep_for(10ms);
  }

  // Another report address, a shorter interval, the debug level and another port.
  dir.WriteFile("c.toml", ConfigText({.port = port + 1 == 65536 ? 1024 : port + 1,
                                      .report_addr = second.Address(),
                                      .interval = 1,
                                      .level = "debug",
                                      .reporter_extra = kIp,
                                      .tail = metrics}));
  const pid_t pid = agent.pid();
  agent.Signal(SIGHUP);
  brantix::v1::StatusResponse after =
      StatusUntil(channel, [](const auto& s) { return s.last_reload().at_unix() != 0; });
  EXPECT_TRUE(after.last_reload().ok()) << after.last_reload().error();
  EXPECT_THAT(after.last_reload().changed(), Contains("[Reporter] interval: 3600 → 1"));
  EXPECT_THAT(after.last_reload().changed(), Contains("[Log] level: \"info\" → \"debug\""));
  ASSERT_EQ(after.last_reload().waiting_for_restart_size(), 1);
  EXPECT_THAT(after.last_reload().waiting_for_restart(0),
              HasSubstr("[Grpc] port: changed in " + cfg + "; takes effect at the next start"));
  EXPECT_EQ(after.log_level(), "debug");
  EXPECT_EQ(after.limits().interval_seconds(), 1);
  // Reports go to the new address, one a second, from the same process on the same port.
  EXPECT_TRUE(second.WaitFor(3, 20s));
  EXPECT_EQ(agent.pid(), pid);
  EXPECT_EQ(agent.Wait(0ms), -1);
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 20) << "every call running through the reload ends OK";
  EXPECT_TRUE(agent.WaitForStdout("\"msg\":\"configuration reloaded\"", 10s));

  // A drop-in that breaks the configuration: refused whole, the running one stays.
  std::filesystem::create_directories(dir.Join("config.d"));
  dir.WriteFile("config.d/50-broken.toml", "[Reporter]\nintervall = 5\ninterval = 0\n");
  agent.Signal(SIGHUP);
  brantix::v1::StatusResponse refused =
      StatusUntil(channel, [](const auto& s) { return !s.last_reload().ok(); });
  EXPECT_FALSE(refused.last_reload().ok());
  EXPECT_THAT(refused.last_reload().error(), HasSubstr("50-broken.toml"));
  EXPECT_THAT(refused.last_reload().error(), HasSubstr("interval"));
  EXPECT_EQ(refused.limits().interval_seconds(), 1);
  EXPECT_EQ(MetricValue(Scrape(metrics_port), "brantix_config_last_reload_successful"), 0);
  EXPECT_TRUE(agent.WaitForStdout("did you mean interval?", 10s));
  size_t before = second.Reports().size();
  EXPECT_TRUE(second.WaitFor(before + 2, 20s)) << "reports go on with the running configuration";

  // A storm of reloads leaves it serving; the last one is what counts.
  std::filesystem::remove(dir.Join("config.d/50-broken.toml"));
  for (int i = 0; i < 10000; ++i) kill(agent.pid(), SIGHUP);
  brantix::v1::StatusResponse calm =
      StatusUntil(channel, [](const auto& s) { return s.last_reload().ok(); });
  EXPECT_TRUE(calm.last_reload().ok());
  EXPECT_EQ(calm.health(), "SERVING");
  EXPECT_EQ(MetricValue(Scrape(metrics_port), "brantix_config_last_reload_successful"), 1);
  EXPECT_EQ(agent.Wait(0ms), -1);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
}

// A stop signal after a storm of SIGHUPs, each reload slow (a 15 MiB drop-in of comments): the
// stop is never lost behind them, and the storm costs a few reloads, not one each.
TEST(Reload, AStopAfterAStormOfHangupsIsNeverLost) {
  TempDir dir;
  std::string cfg = dir.WriteFile("c.toml", ConfigText({.reporter_extra = kIp}));
  std::filesystem::create_directories(dir.Join("config.d"));
  std::string comments;
  while (comments.size() < (15u << 20)) comments += "# a comment line of a large drop-in file\n";
  dir.WriteFile("config.d/50-large.toml", comments);
  AgentProcess agent({.args = {"-c", cfg}, .scratch = dir.Join("scratch")});
  ASSERT_GT(WaitUntilReady(agent, 20s), 0) << agent.Stderr();
  for (int i = 0; i < 300000; ++i) kill(agent.pid(), SIGHUP);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0) << "the stop signal was lost";
  size_t reloads = 0;
  for (size_t at = 0; (at = agent.Stdout().find("configuration reloaded", at)) != std::string::npos;
       ++at) {
    ++reloads;
  }
  EXPECT_LT(reloads, 1000u);
}

// The status: what the agent last delivered, its parts' health with reasons, and it is answered
// at once while control calls wait for a place.
TEST(Status, AnswersBesideAFullQueueAndSaysWhyNotServing) {
  TempDir dir;
  std::string virsh = dir.WriteFile("virsh", "#!/bin/sh\nsleep 2\n", 0755);
  // Reports to nowhere: the collector fails and says why.
  std::string cfg =
      dir.WriteFile("c.toml", ConfigText({.report_addr = "127.0.0.1:1",
                                          .interval = 1,
                                          .grpc_extra = "max_calls = 1\nmax_queued = 50\n",
                                          .reporter_extra = kIp}));
  AgentProcess agent(
      {.args = {"-c", cfg}, .binds = {{virsh, "/usr/bin/virsh"}}, .scratch = dir.Join("scratch")});
  int port = WaitUntilReady(agent, 20s);
  ASSERT_GT(port, 0) << agent.Stderr();
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  std::vector<std::thread> callers;
  auto stub = ::control::VMCreationService::NewStub(channel);
  for (int i = 0; i < 20; ++i) {
    callers.emplace_back([&, i] {
      grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + 5s);
      ::control::OperationVMRequest req;
      req.set_uuid("vm" + std::to_string(i));
      req.set_action("start_vm");
      ::control::OperationVMResponse resp;
      (void)stub->OperationVM(&c, req, &resp);
    });
  }
  brantix::v1::StatusResponse s =
      StatusUntil(channel, [](const auto& st) { return st.calls().queued() > 0; });
  EXPECT_EQ(s.calls().running(), 1);
  EXPECT_GT(s.calls().queued(), 0) << "answered while calls wait for a place";
  EXPECT_EQ(s.limits().max_calls(), 1);
  s = StatusUntil(channel, [](const auto& st) { return st.health() == "NOT_SERVING"; });
  EXPECT_EQ(s.health(), "NOT_SERVING");
  EXPECT_GE(s.last_pass().failed_in_a_row(), 3);  // one snapshot: health, reason and count agree
  EXPECT_FALSE(s.last_pass().delivered());
  EXPECT_EQ(s.last_pass().failed_step(), "report");
  bool said_why = false;
  for (const auto& c : s.components()) {
    if (c.name() == "collector") {
      EXPECT_EQ(c.health(), "NOT_SERVING");
      EXPECT_THAT(c.reason(), HasSubstr("passes in a row failed: report: "));
      said_why = true;
    }
  }
  EXPECT_TRUE(said_why);
  EXPECT_FALSE(s.has_last_report());
  for (auto& t : callers) t.join();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
}

}  // namespace
}  // namespace brantix::testing
