// What a control call costs the agent's process against the servers a user would build
// instead, in interleaved rounds: the simplest honest synchronous server (which runs the same
// program the same careful way) and a bare callback server (which runs nothing). Each server is
// a process of its own; its CPU is read with clock_getcpuclockid (every thread, dead ones too),
// and that of the programs it ran and reaped apart (cutime + cstime: agent_child_us,
// sync_child_us), before and after each round of calls. The figures are medians over the
// rounds of the within-round ratios, so that a machine that is busier in one round than in
// another does not bias them.
//
//   brantix_bench --benchmark_filter=HandOff
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "benchmark/benchmark.h"
#include "control.grpc.pb.h"
#include "grpcpp/grpcpp.h"
#include "testing/agent_process.h"
#include "testing/net.h"
#include "testing/tempdir.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;

double CpuSeconds(pid_t pid) {
  clockid_t id;
  if (clock_getcpuclockid(pid, &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU of the programs a process started and reaped (cutime + cstime), in seconds: what the
// agent causes besides its own threads. Clock ticks, so read over whole rounds.
double ChildSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 17 && rest >> field; ++i) {
    if (i >= 16) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Context switches of every live thread of a process (voluntary and not): the wake-ups a call
// costs, as long as the threads live through the round.
long ContextSwitches(pid_t pid) {
  long n = 0;
  std::error_code ec;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::string status = ReadFile(t.path().string() + "/status");
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      size_t at = status.find(key);
      if (at != std::string::npos) n += std::stol(status.substr(at + std::strlen(key)));
    }
  }
  return n;
}

struct Peer {
  std::string name;
  std::unique_ptr<AgentProcess> process;
  std::shared_ptr<grpc::Channel> channel;
};

Peer Connect(std::string name, int port, std::unique_ptr<AgentProcess> process) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                     grpc::InsecureChannelCredentials());
  channel->WaitForConnected(std::chrono::system_clock::now() + 20s);
  return {std::move(name), std::move(process), std::move(channel)};
}

struct Round {
  double cpu_us_per_call = 0;
  double child_us_per_call = 0;  // of the programs it ran
  double switches_per_call = 0;
  double calls_per_second = 0;
  bool ok = true;
};

// `calls` OperationVM calls from `callers` threads, one channel.
Round Run(Peer& peer, int callers, int calls) {
  std::vector<std::thread> threads;
  std::atomic<bool> ok{true};
  double cpu = CpuSeconds(peer.process->pid());
  double children = ChildSeconds(peer.process->pid());
  long switches = ContextSwitches(peer.process->pid());
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      auto stub = ::control::VMCreationService::NewStub(peer.channel);
      ::control::OperationVMRequest req;
      req.set_uuid("u1");
      req.set_action("start_vm");
      for (int i = 0; i < calls / callers; ++i) {
        grpc::ClientContext c;
        c.set_deadline(std::chrono::system_clock::now() + 30s);
        ::control::OperationVMResponse resp;
        if (!stub->OperationVM(&c, req, &resp).ok()) ok = false;
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int done = calls / callers * callers;
  return {1e6 * (CpuSeconds(peer.process->pid()) - cpu) / done,
          1e6 * (ChildSeconds(peer.process->pid()) - children) / done,
          static_cast<double>(ContextSwitches(peer.process->pid()) - switches) / done,
          done / secs, ok.load()};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// range(0): callers; range(1): the agent's log level, 0 info (as shipped), 1 warn.
void BM_HandOff(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  const std::string level = state.range(1) == 0 ? "info" : "warn";
  const int calls = callers == 1 ? 600 : 1600;
  constexpr int kRounds = 7;
  TempDir dir;
  std::string program = dir.WriteFile("virsh", "#!/bin/sh\necho ok\n", 0755);
  std::vector<Peer> peers;
  {
    int port = FreePort();
    std::string cfg = dir.WriteFile(
        "c.toml", "[Log]\nfile = \"" + dir.Join("agent.log") + "\"\nlevel = \"" + level +
                      "\"\n[Reporter]\naddr = \"127.0.0.1:1\"\n"
                      "interval = 31536000\non_change = false\n[Grpc]\nhost = \"127.0.0.1\"\n"
                      "port = " +
                      std::to_string(port) + "\n[ScriptDownload]\nurl = \"http://127.0.0.1:1/\"\n");
    std::filesystem::create_directories(dir.Join("scratch"));
    auto agent = std::make_unique<AgentProcess>(AgentProcess::Options{
        .args = {"-c", cfg}, .binds = {{program, "/usr/bin/virsh"}}, .scratch = dir.Join("scratch")});
    agent->WaitForStdout("grpc server listening", 20s);
    peers.push_back(Connect("agent", port, std::move(agent)));
  }
  {
    int port = FreePort();
    auto sync = std::make_unique<AgentProcess>(AgentProcess::Options{
        .args = {std::to_string(port), program}, .program = BRANTIX_BENCH_SYNC_SERVER});
    sync->WaitForStdout("listening", 20s);
    peers.push_back(Connect("sync", port, std::move(sync)));
  }
  {
    int port = FreePort();
    auto bare = std::make_unique<AgentProcess>(
        AgentProcess::Options{.args = {std::to_string(port)}, .program = BRANTIX_BENCH_CALLBACK_SERVER});
    bare->WaitForStdout("listening", 20s);
    peers.push_back(Connect("bare", port, std::move(bare)));
  }
  for (Peer& p : peers) Run(p, callers, 50);  // warm: connections, threads, caches

  std::vector<double> cpu_vs_sync, cpu_vs_bare, rate_vs_sync;
  std::vector<double> agent_us, sync_us, bare_us, agent_cs, sync_cs, bare_cs, agent_child_us,
      sync_child_us;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // A different order each round, so that no server always goes first.
      std::vector<Round> r(3);
      for (int k = 0; k < 3; ++k) {
        int i = (round + k) % 3;
        r[i] = Run(peers[i], callers, calls);
        if (!r[i].ok) state.SkipWithError((peers[i].name + ": a call failed").c_str());
      }
      cpu_vs_sync.push_back(r[0].cpu_us_per_call / r[1].cpu_us_per_call);
      cpu_vs_bare.push_back(r[0].cpu_us_per_call / r[2].cpu_us_per_call);
      rate_vs_sync.push_back(r[0].calls_per_second / r[1].calls_per_second);
      agent_us.push_back(r[0].cpu_us_per_call);
      agent_child_us.push_back(r[0].child_us_per_call);
      sync_child_us.push_back(r[1].child_us_per_call);
      sync_us.push_back(r[1].cpu_us_per_call);
      bare_us.push_back(r[2].cpu_us_per_call);
      agent_cs.push_back(r[0].switches_per_call);
      sync_cs.push_back(r[1].switches_per_call);
      bare_cs.push_back(r[2].switches_per_call);
    }
  }
  state.counters["agent_us"] = Median(agent_us);
  state.counters["sync_us"] = Median(sync_us);
  state.counters["bare_us"] = Median(bare_us);
  state.counters["agent_child_us"] = Median(agent_child_us);
  state.counters["sync_child_us"] = Median(sync_child_us);
  state.counters["agent_switches"] = Median(agent_cs);
  state.counters["sync_switches"] = Median(sync_cs);
  state.counters["bare_switches"] = Median(bare_cs);
  state.counters["cpu_agent/sync"] = Median(cpu_vs_sync);
  state.counters["cpu_agent/bare"] = Median(cpu_vs_bare);
  state.counters["rate_agent/sync"] = Median(rate_vs_sync);
  for (Peer& p : peers) {
    p.channel.reset();
    p.process->Signal(SIGTERM);
    p.process->Wait(10s);
  }
}
BENCHMARK(BM_HandOff)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({16, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace brantix::testing
