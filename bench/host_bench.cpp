// The real agent on hosts of different sizes, side by side: the machine itself (0) and a host
// that says 128 processors and 1 TiB (brantix-ns-exec --host). For each:
// - threads at idle, all and the agent's own (named "brantix..."), and private dirty memory;
// - private dirty memory right after 1,000 concurrent OperationVM calls (a stand-in virsh) and
//   75 s later;
// - 400 calls at once under a 300-task limit: how many answered OK, RESOURCE_EXHAUSTED or
//   anything else, and how long the stop took after them.
// And the agent's resident memory around 3,000 idle connections
// (BM_AgentMemoryAfterIdleConnections). BRANTIX_AGENT_BINARY names another build of the agent to
// measure (an older one, say).
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/agent_stats.h"
#include "benchmark/benchmark.h"
#include "testing/burst.h"
#include "testing/stubborn_peers.h"
#include "tests/agent_env.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;

struct Threads {
  int all = 0, own = 0;
};
Threads CountThreads(pid_t pid) {
  Threads t;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ++t.all;
    if (ReadFile(e.path().string() + "/comm").rfind("brantix", 0) == 0) ++t.own;
  }
  return t;
}

long PrivateDirty(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Private_Dirty:", 0) == 0) return std::stol(line.substr(14));
  }
  return -1;
}

std::unique_ptr<::control::VMCreationService::Stub> StubOf(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return ::control::VMCreationService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
}

void BM_AgentOnAHostOf(benchmark::State& state) {
  const std::string host = state.range(0) == 0 ? "real" : std::to_string(state.range(0)) + ":1024";
  TempDir dir;
  std::filesystem::create_directories(dir.Join("scratch"));
  std::string quick = dir.WriteFile("virsh", "#!/bin/sh\necho ok\n", 0755);
  std::string slow = dir.WriteFile("slow-virsh", "#!/bin/sh\nsleep 0.5\necho ok\n", 0755);
  std::string cfg = dir.WriteFile("c.toml", ConfigText({.log_file = dir.Join("agent.log"),
                                                        .reporter_extra = "ip = \"10.0.0.5\"\n"}));
  for (auto _ : state) {
    {
      AgentProcess agent({.args = {"-c", cfg},
                          .binds = {{quick, "/usr/bin/virsh"}},
                          .scratch = dir.Join("scratch"),
                          .host = host});
      int port = WaitUntilReady(agent, 20s);
      if (port == 0) {
        state.SkipWithError("the agent did not start");
        return;
      }
      std::this_thread::sleep_for(1s);
      Threads idle = CountThreads(agent.pid());
      state.counters["threads_idle"] = idle.all;
      state.counters["own_threads_idle"] = idle.own;
      state.counters["dirty_idle_kB"] = static_cast<double>(PrivateDirty(agent.pid()));
      auto codes = CallAtOnce(*StubOf(port), 1000, 120s);
      state.counters["burst_ok"] = codes[grpc::StatusCode::OK];
      state.counters["dirty_after_burst_kB"] = static_cast<double>(PrivateDirty(agent.pid()));
      state.counters["threads_after_burst"] = CountThreads(agent.pid()).all;
      std::this_thread::sleep_for(75s);
      state.counters["dirty_75s_after_kB"] = static_cast<double>(PrivateDirty(agent.pid()));
      agent.Signal(SIGTERM);
      agent.Wait(30s);
    }
    PidsCgroup cgroup(300);
    if (!cgroup.ok()) continue;
    AgentProcess agent({.args = {"-c", cfg},
                        .binds = {{slow, "/usr/bin/virsh"}},
                        .scratch = dir.Join("scratch"),
                        .cgroup = cgroup.procs(),
                        .host = host});
    int port = WaitUntilReady(agent, 20s);
    auto codes = CallAtOnce(*StubOf(port), 400, 120s);
    int ok = codes[grpc::StatusCode::OK], exhausted = codes[grpc::StatusCode::RESOURCE_EXHAUSTED];
    state.counters["limited_ok"] = ok;
    state.counters["limited_exhausted"] = exhausted;
    state.counters["limited_other"] = 400 - ok - exhausted;
    auto stop = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    int rc = agent.Wait(30s);
    state.counters["limited_stop_ms"] =
        rc == -1
            ? -1
            : std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop)
                  .count();
  }
}
BENCHMARK(BM_AgentOnAHostOf)
    ->Arg(0)
    ->Arg(128)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Resident memory of the agent before 3,000 idle HTTP/2 connections, while they are open, and
// 5 s and 60 s after they went.
void BM_AgentMemoryAfterIdleConnections(benchmark::State& state) {
  rlimit mine{};
  getrlimit(RLIMIT_NOFILE, &mine);
  rlimit raised{mine.rlim_max, mine.rlim_max};
  setrlimit(RLIMIT_NOFILE, &raised);
  TempDir dir;
  std::filesystem::create_directories(dir.Join("scratch"));
  std::string cfg = dir.WriteFile("c.toml", ConfigText({.log_file = dir.Join("agent.log"),
                                                        .reporter_extra = "ip = \"10.0.0.5\"\n"}));
  for (auto _ : state) {
    AgentProcess agent({.args = {"-c", cfg}, .scratch = dir.Join("scratch"), .nofile = 8192});
    int port = WaitUntilReady(agent, 20s);
    if (port == 0) {
      state.SkipWithError("the agent did not start");
      return;
    }
    std::this_thread::sleep_for(1s);
    state.counters["rss_start_kB"] = static_cast<double>(RssKb(agent.pid()));
    {
      SilentPeers peers(port, 3000);
      std::this_thread::sleep_for(3s);
      state.counters["connections"] = static_cast<double>(peers.size());
      state.counters["rss_open_kB"] = static_cast<double>(RssKb(agent.pid()));
    }
    std::this_thread::sleep_for(5s);
    state.counters["rss_5s_after_kB"] = static_cast<double>(RssKb(agent.pid()));
    std::this_thread::sleep_for(55s);
    state.counters["rss_60s_after_kB"] = static_cast<double>(RssKb(agent.pid()));
    agent.Signal(SIGTERM);
    agent.Wait(30s);
  }
}
BENCHMARK(BM_AgentMemoryAfterIdleConnections)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace brantix::testing
