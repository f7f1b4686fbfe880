// Whole-process figures of the real agent: start-up to ready, memory across 10,000 calls, and
// idle memory and CPU with 50 domains at a 1-second interval; and the memory of one pool.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/agent_stats.h"
#include "benchmark/benchmark.h"
#include "center/reporter/testing_domains.h"
#include "control.grpc.pb.h"
#include "grpcpp/grpcpp.h"
#include "pkg/cmd_client/cmd_client.h"
#include "pkg/grpc_pool/grpc_pool.h"
#include "pkg/proto/reporter/report.h"
#include "testing/agent_process.h"
#include "testing/report_sink.h"
#include "testing/tempdir.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;

// `n` OperationVM calls with an invalid action (no program runs) from 16 callers.
void CallFrom16(const std::shared_ptr<grpc::Channel>& channel, int n) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      auto stub = ::control::VMCreationService::NewStub(channel);
      ::control::OperationVMRequest req;
      req.set_action("nope");
      for (int i = 0; i < n / 16; ++i) {
        grpc::ClientContext c;
        ::control::OperationVMResponse resp;
        stub->OperationVM(&c, req, &resp);
      }
    });
  }
  for (auto& t : threads) t.join();
}

void BM_AgentStartToReady(benchmark::State& state) {
  TempDir dir;
  long rss = 0;
  for (auto _ : state) {
    std::string cfg = Config(dir, FreePort(), "127.0.0.1:1", 3600);
    auto start = std::chrono::steady_clock::now();
    AgentProcess agent({.args = {"-c", cfg}});
    while (!Ready(agent)) std::this_thread::sleep_for(200us);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    std::this_thread::sleep_for(200ms);
    rss = RssKb(agent.pid());
    agent.Signal(SIGTERM);
    agent.Wait(10s);
    state.ResumeTiming();
  }
  state.counters["idle_rss_kb"] = static_cast<double>(rss);
}
BENCHMARK(BM_AgentStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_AgentRssAcross10kCalls(benchmark::State& state) {
  TempDir dir;
  int port = FreePort();
  AgentProcess agent({.args = {"-c", Config(dir, port, "127.0.0.1:1", 3600)}});
  while (!Ready(agent)) std::this_thread::sleep_for(1ms);
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto call_many = [&](int n) { CallFrom16(channel, n); };
  call_many(1600);  // warm up
  long before = RssKb(agent.pid());
  for (auto _ : state) call_many(10000);
  long after = RssKb(agent.pid());
  state.counters["rss_before_kb"] = static_cast<double>(before);
  state.counters["rss_after_kb"] = static_cast<double>(after);
  agent.Signal(SIGTERM);
  agent.Wait(10s);
}
BENCHMARK(BM_AgentRssAcross10kCalls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AgentIdleWith50Domains(benchmark::State& state) {
  TempDir dir;
  ReportSink sink;
  AgentProcess agent({.args = {"-c", Config(dir, FreePort(), sink.Address(), 1)},
                      .binds = MakeHost(dir, 50),
                      .scratch = dir.Join("scratch")});
  while (!Ready(agent)) std::this_thread::sleep_for(1ms);
  sink.WaitFor(2, 10s);
  long cpu_before = CpuTicks(agent.pid());
  size_t reports_before = sink.Reports().size();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) std::this_thread::sleep_for(60s);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long cpu = CpuTicks(agent.pid()) - cpu_before;
  state.counters["rss_kb"] = static_cast<double>(RssKb(agent.pid()));
  state.counters["agent_cpu_percent"] =
      100.0 * static_cast<double>(cpu) / static_cast<double>(sysconf(_SC_CLK_TCK)) / secs;
  state.counters["reports"] = static_cast<double>(sink.Reports().size() - reports_before);
  agent.Signal(SIGTERM);
  agent.Wait(10s);
}
BENCHMARK(BM_AgentIdleWith50Domains)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Peak memory of the agent while programs flood it: a virsh that writes without end (each call
// stopped at the 16 MiB cap), and a qemu-img that prints 1 GiB for each of 5 domains at a 1 s
// interval. Without caps the agent held everything a program printed.
void BM_AgentPeakMemoryUnderFloods(benchmark::State& state) {
  TempDir dir;
  ReportSink sink;
  auto binds = MakeHost(dir, 5);
  binds.emplace_back(dir.WriteFile("virsh", "#!/bin/sh\nexec cat /dev/zero\n", 0755),
                     "/usr/bin/virsh");
  binds.emplace_back(
      dir.WriteFile("qemu-img", "#!/bin/sh\nexec head -c 1073741824 /dev/zero\n", 0755),
      "/usr/bin/qemu-img");
  int port = FreePort();
  AgentProcess agent({.args = {"-c", Config(dir, port, sink.Address(), 1)},
                      .binds = binds,
                      .scratch = dir.Join("scratch")});
  while (!Ready(agent)) std::this_thread::sleep_for(1ms);
  long idle_hwm = StatusField(agent.pid(), "VmHWM");
  auto stub = ::control::VMCreationService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  int failed = 0;
  for (auto _ : state) {
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          grpc::ClientContext c;
          ::control::OperationVMRequest req;
          req.set_uuid("u1");
          req.set_action("start_vm");
          ::control::OperationVMResponse resp;
          if (!stub->OperationVM(&c, req, &resp).ok()) ++failed;
        }
      });
    }
    for (auto& t : callers) t.join();
    std::this_thread::sleep_for(10s);  // the collector meets the 1 GiB qemu-img
  }
  state.counters["idle_peak_rss_kb"] = static_cast<double>(idle_hwm);
  state.counters["peak_rss_kb"] = static_cast<double>(StatusField(agent.pid(), "VmHWM"));
  state.counters["rss_after_kb"] = static_cast<double>(RssKb(agent.pid()));
  state.counters["calls_failed_at_cap"] = failed;
  agent.Signal(SIGTERM);
  agent.Wait(10s);
}
BENCHMARK(BM_AgentPeakMemoryUnderFloods)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Private dirty memory of a process (anonymous memory it wrote), from smaps_rollup.
long PrivateDirtyKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Private_Dirty:", 0) == 0) return std::stol(line.substr(14));
  }
  return -1;
}

// The cost of the metrics, side by side: the same agent without (0) and with (1) a [Metrics]
// endpoint; agent CPU per OperationVM call (an invalid action: no program runs, so the call's own
// cost is all there is) from 16 callers, and idle private dirty memory.
void BM_AgentMetricsCost(benchmark::State& state) {
  TempDir dir;
  int port = FreePort();
  std::string cfg = Config(dir, port, "127.0.0.1:1", 3600);
  if (state.range(0) == 1) {
    std::ofstream(cfg, std::ios::app) << "[Metrics]\naddr = \"127.0.0.1:" << FreePort() << "\"\n";
  }
  AgentProcess agent({.args = {"-c", cfg}});
  while (!Ready(agent)) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(500ms);
  long idle_dirty = PrivateDirtyKb(agent.pid());
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto call_many = [&](int n) { CallFrom16(channel, n); };
  call_many(1600);  // warm up
  const int kCalls = 16000;
  long cpu_before = CpuTicks(agent.pid());
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) call_many(kCalls);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = static_cast<double>(CpuTicks(agent.pid()) - cpu_before) /
               static_cast<double>(sysconf(_SC_CLK_TCK));
  state.counters["agent_cpu_us_per_call"] = 1e6 * cpu / kCalls;
  state.counters["calls_per_s"] = kCalls / secs;
  state.counters["idle_private_dirty_kb"] = static_cast<double>(idle_dirty);
  agent.Signal(SIGTERM);
  agent.Wait(10s);
}
BENCHMARK(BM_AgentMetricsCost)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

long SelfRss() { return RssKb(getpid()); }

void BM_PoolOf20Channels(benchmark::State& state) {
  ReportSink sink;
  long before = SelfRss();
  std::unique_ptr<grpc_pool::Pool> pool;
  for (auto _ : state) pool = *grpc_pool::Pool::Create(grpc_pool::NewFactory(sink.Address()), {});
  long created = SelfRss();
  // Connect every pooled channel with one call each.
  std::vector<grpc_pool::PooledConn> conns;
  for (int i = 0; i < 20; ++i) {
    conns.push_back(*pool->Get(ctx::Background()));
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 5s);
    (void)reporter_proto::Report(conns.back().channel(), c, ::reporter::AgentReport());
  }
  long connected = SelfRss();
  state.counters["created_kb"] = static_cast<double>(created - before);
  state.counters["connected_kb"] = static_cast<double>(connected - before);
}
BENCHMARK(BM_PoolOf20Channels)->Iterations(1);

}  // namespace
}  // namespace brantix::testing
