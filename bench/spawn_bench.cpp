// The agent's own cost per program run against the floor: a minimal loop that spawns the same
// program in a process group of its own with a pipe, polls and reaps it. Printed side by side in
// one run: CPU per run (control path through gRPC, probe path of the collector), throughput at 16
// and at 1 caller, and threads the agent created while serving.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "bench/agent_stats.h"
#include "benchmark/benchmark.h"
#include "control.grpc.pb.h"
#include "grpcpp/grpcpp.h"
#include "pkg/cmd_client/cmd_client.h"
#include "pkg/cmd_client/start.h"
#include "testing/agent_process.h"
#include "testing/report_sink.h"
#include "testing/tempdir.h"

extern char** environ;

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kStandIn[] = "#!/bin/sh\necho ok\n";

double ThreadCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double AgentCpuSeconds(pid_t pid) {
  return static_cast<double>(CpuTicks(pid)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One run the minimal way: posix_spawn with stdout on a pipe, a process group of its own, poll
// until the pipe ends, waitpid.
void SpawnOnce(std::vector<std::string> args) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(p[1]);
  char buf[4096];
  for (;;) {
    pollfd fd{p[0], POLLIN, 0};
    poll(&fd, 1, -1);
    if (read(p[0], buf, sizeof buf) <= 0) break;
  }
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
}

void SpawnOnce(const std::string& program) { SpawnOnce({program, "start", "u1"}); }

// Thread ids of the process seen so far, sampled every millisecond while running.
class ThreadWatch {
 public:
  explicit ThreadWatch(pid_t pid) : pid_(pid), sampler_([this] { Loop(); }) {}
  ~ThreadWatch() {
    stop_ = true;
    sampler_.join();
  }
  size_t Seen() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  void Loop() {
    std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    while (!stop_) {
      if (DIR* d = opendir(dir.c_str())) {
        std::lock_guard lock(mu_);
        while (dirent* e = readdir(d)) {
          if (e->d_name[0] != '.') seen_.insert(atoi(e->d_name));
        }
        closedir(d);
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<int> seen_;
  std::thread sampler_;
};

// Runs `calls` start_vm calls from `callers` threads, each with a connection of its own.
// ("nope": an action that runs no program, the call's own cost alone.)
void CallStart(int port, int callers, int calls, const std::string& action = "start_vm") {
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([port, n = calls / callers, action] {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto stub = ::control::VMCreationService::NewStub(grpc::CreateCustomChannel(
          "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
      ::control::OperationVMRequest req;
      req.set_uuid("u1");
      req.set_action(action);
      for (int i = 0; i < n; ++i) {
        grpc::ClientContext c;
        ::control::OperationVMResponse resp;
        stub->OperationVM(&c, req, &resp);
      }
    });
  }
  for (auto& t : threads) t.join();
}

// Runs `runs` minimal spawns from `callers` threads; calls per second.
double SpawnDirect(const std::string& program, int callers, int runs) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&program, n = runs / callers] {
      for (int i = 0; i < n; ++i) SpawnOnce(program);
    });
  }
  for (auto& t : threads) t.join();
  return runs / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The runner alone, in this process, on this thread: its CPU per run beside the floor.
void BM_SpawnFloorRunner(benchmark::State& state) {
  TempDir dir;
  std::string virsh = dir.WriteFile("virsh", kStandIn, 0755);
  double floor_us = 1e9, runner_us = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      double t0 = ThreadCpuSeconds();
      for (int i = 0; i < 300; ++i) SpawnOnce(virsh);
      floor_us = std::min(floor_us, 1e6 * (ThreadCpuSeconds() - t0) / 300);
      t0 = ThreadCpuSeconds();
      for (int i = 0; i < 300; ++i) {
        cmd_client::ExecProxyWithTimeout(ctx::Background(), 5s, virsh, {"start", "u1"});
      }
      runner_us = std::min(runner_us, 1e6 * (ThreadCpuSeconds() - t0) / 300);
    }
  }
  state.counters["floor_cpu_us_per_run"] = floor_us;
  state.counters["runner_cpu_us_per_run"] = runner_us;
  state.counters["runner_over_floor"] = runner_us / floor_us;
}

// The floor and the runner again while another thread of this process wakes every 100 us (as
// the server's threads do around a call): what sharing the address space with a busy thread
// costs each spawn.
void BM_SpawnFloorBusyNeighbour(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::thread neighbour([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::microseconds(100));
  });
  BM_SpawnFloorRunner(state);
  stop = true;
  neighbour.join();
}
BENCHMARK(BM_SpawnFloorBusyNeighbour)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SpawnFloorRunner)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The runner's two ways of starting a program, side by side: start + reap of /bin/true, CPU of
// this thread, CPU of the children (the start's part in the child, then /bin/true itself) and
// wall time per run, the least of 7 interleaved rounds of 300 runs each.
// Argument 1: another thread of the process wakes every 100 us meanwhile (as the server's do),
// which is where unmapping a per-run child stack costs a TLB shootdown.
void BM_FastAgainstPortableStart(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::thread neighbour;
  if (state.range(0) == 1) {
    neighbour = std::thread([&] {
      while (!stop) std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
  }
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int out = fcntl(devnull, F_DUPFD_CLOEXEC, 3);
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  auto children_cpu = [] {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  };
  auto runs = [&](cmd_client::Start start, double* cpu_us, double* child_us, double* wall_us) {
    cmd_client::UseStart(start);
    const int kRuns = 300;
    double t0 = ThreadCpuSeconds(), c0 = children_cpu();
    auto w0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) {
      absl::StatusOr<cmd_client::Child> child = cmd_client::StartChild(prog, argv, out, out);
      if (!child.ok()) {
        state.SkipWithError(child.status().ToString().c_str());
        return;
      }
      cmd_client::Reap(child->pid);
      if (child->pidfd >= 0) close(child->pidfd);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    *cpu_us = std::min(*cpu_us, 1e6 * (ThreadCpuSeconds() - t0) / kRuns);
    *child_us = std::min(*child_us, 1e6 * (children_cpu() - c0) / kRuns);
    *wall_us = std::min(*wall_us, 1e6 * wall / kRuns);
  };
  double fast_cpu = 1e9, fast_child = 1e9, fast_wall = 1e9;
  double portable_cpu = 1e9, portable_child = 1e9, portable_wall = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < 7; ++round) {
      runs(cmd_client::Start::kFast, &fast_cpu, &fast_child, &fast_wall);
      runs(cmd_client::Start::kPortable, &portable_cpu, &portable_child, &portable_wall);
    }
  }
  cmd_client::UseStart(cmd_client::Start::kFast);
  close(out);
  close(devnull);
  stop = true;
  if (neighbour.joinable()) neighbour.join();
  state.counters["fast_cpu_us"] = fast_cpu;
  state.counters["portable_cpu_us"] = portable_cpu;
  state.counters["fast_child_cpu_us"] = fast_child;
  state.counters["portable_child_cpu_us"] = portable_child;
  state.counters["fast_wall_us"] = fast_wall;
  state.counters["portable_wall_us"] = portable_wall;
  state.counters["cpu_saved_pct"] = 100.0 * (portable_cpu - fast_cpu) / portable_cpu;
  state.counters["wall_saved_pct"] = 100.0 * (portable_wall - fast_wall) / portable_wall;
}
BENCHMARK(BM_FastAgainstPortableStart)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Where the agent's CPU goes while it serves sequential runs: CPU per run by thread (printed).
struct ThreadUse {
  std::string name;
  long ticks = 0, minflt = 0, switches = 0;
};
std::map<int, ThreadUse> ThreadTicks(pid_t pid) {
  std::map<int, ThreadUse> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string stat = ReadFile(dir + "/" + e->d_name + "/stat");
      size_t open = stat.find('('), close = stat.rfind(')');
      std::istringstream rest(stat.substr(close + 2));
      std::string field;
      ThreadUse use{stat.substr(open + 1, close - open - 1)};
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) use.ticks += std::stol(field);
        if (i == 10) use.minflt = std::stol(field);
      }
      std::string status = ReadFile(dir + "/" + e->d_name + "/status");
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        size_t at = status.find(key);
        if (at != std::string::npos) use.switches += std::stol(status.substr(at + strlen(key)));
      }
      out[atoi(e->d_name)] = use;
    }
    closedir(d);
  }
  return out;
}

// The agent, ready, with the stand-in (DIR/virsh) at /usr/bin/virsh.
std::unique_ptr<AgentProcess> StartWithStandIn(TempDir& dir, int port) {
  std::string virsh = dir.WriteFile("virsh", kStandIn, 0755);
  std::filesystem::create_directories(dir.Join("scratch"));
  auto agent = std::make_unique<AgentProcess>(
      AgentProcess::Options{.args = {"-c", Config(dir, port, "127.0.0.1:1", 3600)},
                            .binds = {{virsh, "/usr/bin/virsh"}},
                            .scratch = dir.Join("scratch")});
  while (!Ready(*agent)) std::this_thread::sleep_for(1ms);
  return agent;
}

// Sequential calls that run the stand-in (argument 0) or no program ("nope", argument 1).
void BM_SpawnFloorByThread(benchmark::State& state) {
  TempDir dir;
  int port = FreePort();
  std::unique_ptr<AgentProcess> started = StartWithStandIn(dir, port);
  AgentProcess& agent = *started;
  const std::string action = state.range(0) == 0 ? "start_vm" : "nope";
  CallStart(port, 1, 100, action);
  auto before = ThreadTicks(agent.pid());
  long total_before = CpuTicks(agent.pid());
  const int kRuns = 1000;
  for (auto _ : state) CallStart(port, 1, kRuns, action);
  auto after = ThreadTicks(agent.pid());
  double tick_us = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  for (auto& [tid, v] : after) {
    ThreadUse b = before.count(tid) ? before[tid] : ThreadUse{};
    if (v.ticks - b.ticks > 0 || v.switches - b.switches > kRuns / 10) {
      std::printf("  thread %d %-16s %8.1f us/run %5.1f faults/run %5.1f switches/run%s\n", tid,
                  v.name.c_str(), static_cast<double>(v.ticks - b.ticks) * tick_us / kRuns,
                  static_cast<double>(v.minflt - b.minflt) / kRuns,
                  static_cast<double>(v.switches - b.switches) / kRuns,
                  before.count(tid) ? "" : " (new)");
    }
  }
  state.counters["agent_cpu_us_per_run"] =
      static_cast<double>(CpuTicks(agent.pid()) - total_before) * tick_us / kRuns;
  state.counters["threads_new"] =
      static_cast<double>(after.size()) - static_cast<double>(before.size());
  agent.Signal(SIGTERM);
  agent.Wait(10s);
}
BENCHMARK(BM_SpawnFloorByThread)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_SpawnFloorControlPath(benchmark::State& state) {
  TempDir dir;
  int port = FreePort();
  std::unique_ptr<AgentProcess> started = StartWithStandIn(dir, port);
  std::string virsh = dir.Join("virsh");
  AgentProcess& agent = *started;
  CallStart(port, 16, 320);  // warm up: connections, threads, caches
  const int kRuns = 300;
  double floor_us = 1e9, agent_us = 1e9, call_us = 1e9;
  size_t threads_before = 0, threads_after = 0;
  double ratio16 = 0, ratio1 = 0;
  for (auto _ : state) {
    // CPU per run, sequential, least of five rounds each.
    for (int round = 0; round < 5; ++round) {
      double t0 = ThreadCpuSeconds();
      for (int i = 0; i < kRuns; ++i) SpawnOnce(virsh);
      floor_us = std::min(floor_us, 1e6 * (ThreadCpuSeconds() - t0) / kRuns);
      double a0 = AgentCpuSeconds(agent.pid());
      CallStart(port, 1, kRuns);
      agent_us = std::min(agent_us, 1e6 * (AgentCpuSeconds(agent.pid()) - a0) / kRuns);
      a0 = AgentCpuSeconds(agent.pid());
      CallStart(port, 1, kRuns, "nope");
      call_us = std::min(call_us, 1e6 * (AgentCpuSeconds(agent.pid()) - a0) / kRuns);
    }
    // Throughput through the agent against spawning directly, and threads made meanwhile.
    ThreadWatch watch(agent.pid());
    std::this_thread::sleep_for(20ms);
    threads_before = watch.Seen();
    for (int callers : {16, 1}) {
      int runs = callers == 16 ? 1600 : 400;
      double direct = SpawnDirect(virsh, callers, runs);
      auto start = std::chrono::steady_clock::now();
      CallStart(port, callers, runs);
      double through =
          runs / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      (callers == 16 ? ratio16 : ratio1) = through / direct;
    }
    threads_after = watch.Seen();
  }
  state.counters["floor_cpu_us_per_run"] = floor_us;
  state.counters["agent_cpu_us_per_run"] = agent_us;
  state.counters["agent_over_floor"] = agent_us / floor_us;
  state.counters["call_alone_cpu_us"] = call_us;
  state.counters["throughput_ratio_16"] = ratio16;
  state.counters["throughput_ratio_1"] = ratio1;
  state.counters["threads_created"] = static_cast<double>(threads_after - threads_before);
  agent.Signal(SIGTERM);
  agent.Wait(10s);
}
BENCHMARK(BM_SpawnFloorControlPath)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The collector's probe path: 50 domains at a 1 s interval, the agent's CPU per qemu-img run
// (everything the pass does, divided by its runs) beside the floor of the same qemu-img run, and
// the share of a core.
void BM_SpawnFloorProbePath(benchmark::State& state) {
  TempDir dir;
  ReportSink sink;
  auto binds = MakeHost(dir, 50);
  AgentProcess agent({.args = {"-c", Config(dir, FreePort(), sink.Address(), 1)},
                      .binds = binds,
                      .scratch = dir.Join("scratch")});
  while (!Ready(agent)) std::this_thread::sleep_for(1ms);
  sink.WaitFor(2, 10s);
  // The floor: the same qemu-img invocation the probe makes.
  std::string img = dir.Join("data/vm0img/vm0.disk");
  double floor_us = 1e9;
  for (int round = 0; round < 3; ++round) {
    double t0 = ThreadCpuSeconds();
    for (int i = 0; i < 50; ++i) SpawnOnce({"/usr/bin/qemu-img", "info", img});
    floor_us = std::min(floor_us, 1e6 * (ThreadCpuSeconds() - t0) / 50);
  }
  size_t reports_before = sink.Reports().size();
  double a0 = AgentCpuSeconds(agent.pid());
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) std::this_thread::sleep_for(30s);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = AgentCpuSeconds(agent.pid()) - a0;
  double runs = 50.0 * static_cast<double>(sink.Reports().size() - reports_before);
  state.counters["floor_cpu_us_per_run"] = floor_us;
  state.counters["agent_cpu_us_per_run"] = runs > 0 ? 1e6 * cpu / runs : 0;
  state.counters["agent_over_floor"] = runs > 0 ? 1e6 * cpu / runs / floor_us : 0;
  state.counters["agent_core_percent"] = 100.0 * cpu / secs;
  agent.Signal(SIGTERM);
  agent.Wait(10s);
}
BENCHMARK(BM_SpawnFloorProbePath)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace brantix::testing
