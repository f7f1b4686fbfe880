// The real agent under a burst and with many idle streams: threads, descriptors and private
// memory during and after 1,000 calls at once; threads and CPU of 1,000 idle health watchers.
// BRANTIX_AGENT_BINARY runs another build of the agent for an A/B comparison.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent.grpc.pb.h"
#include "bench/agent_stats.h"
#include "benchmark/benchmark.h"
#include "control.grpc.pb.h"
#include "grpcpp/grpcpp.h"
#include "health.grpc.pb.h"
#include "testing/agent_process.h"
#include "testing/burst.h"
#include "testing/stubborn_peers.h"
#include "testing/tempdir.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;

// Private memory the process wrote (heap, stacks: Private_Dirty), kB. Code and data of files
// mapped by this process alone count as Private_Clean and are left out.
long PrivateKb(pid_t pid) {
  // The kernel's summed-up view of all mappings, one field a line. The result is -1 when the file
  // cannot be opened, for example because the process has ended, or has no such field.
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    // For "Private_Dirty:    5120 kB" the text after the colon is "    5120 kB"; stol skips the
    // blanks and stops before the unit, giving 5120.
    if (line.rfind("Private_Dirty:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// The port the agent says it listens on (0: it did not say within 10 s).
int ListenPort(AgentProcess& agent) {
  for (int i = 0; i < 2000; ++i) {
    std::string out = agent.Stdout();
    size_t at = out.find("grpc server listening on: 127.0.0.1:");
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      return std::stoi(out.substr(at + 36));
    }
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

// An agent whose stand-in virsh sleeps `seconds` before it answers.
struct SlowVirshAgent {
  // Returns only once Ready accepts the agent, so a benchmark can call it at once and its first
  // memory reading is of a started process.
  explicit SlowVirshAgent(double seconds) {
    std::filesystem::create_directories(dir.Join("scratch"));
    std::filesystem::create_directories(dir.Join("qemu"));
    // to_string writes a double with six decimals, so 3 becomes "sleep 3.000000".
    std::string virsh =
        dir.WriteFile("virsh", "#!/bin/sh\nsleep " + std::to_string(seconds) + "\necho ok\n", 0755);
    port = FreePort();
    agent = std::make_unique<AgentProcess>(AgentProcess::Options{
        .args = {"-c", Config(dir, port, "127.0.0.1:1", 3600)},
        .binds = {{virsh, "/usr/bin/virsh"}, {dir.Join("qemu"), "/etc/libvirt/qemu"}},
        .scratch = dir.Join("scratch")});
    while (!Ready(*agent)) std::this_thread::sleep_for(1ms);
  }
  // Declared before agent: members are destroyed in reverse order, so the agent goes before the
  // directory that holds its config, scratch and bound files.
  TempDir dir;
  int port = 0;
  std::unique_ptr<AgentProcess> agent;
};

// 1,000 OperationVM calls at once (virsh takes 3 s): the most threads and descriptors the agent
// had meanwhile, the calls' codes, and its private memory before, at the end and 75 s later.
void BM_BurstOf1000Calls(benchmark::State& state) {
  for (auto _ : state) {
    SlowVirshAgent a(3);
    pid_t pid = a.agent->pid();
    long private_before = PrivateKb(pid);
    std::atomic<bool> sampling{true};
    long most_threads = 0, most_fds = 0, most_private = 0;
    std::thread sampler([&] {
      while (sampling) {
        most_threads = std::max(most_threads, StatusField(pid, "Threads"));
        most_fds = std::max(most_fds, OpenFds(pid));
        most_private = std::max(most_private, PrivateKb(pid));
        std::this_thread::sleep_for(20ms);
      }
    });
    auto stub = ::control::VMCreationService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(a.port), grpc::InsecureChannelCredentials()));
    auto start = std::chrono::steady_clock::now();
    std::map<grpc::StatusCode, int> codes = CallAtOnce(*stub, 1000, 300s, "u");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sampling = false;
    sampler.join();
    long private_end = PrivateKb(pid);
    std::this_thread::sleep_for(75s);
    const int ok = codes[grpc::StatusCode::OK];
    const int exhausted = codes[grpc::StatusCode::RESOURCE_EXHAUSTED];
    state.counters["calls_ok"] = ok;
    state.counters["calls_resource_exhausted"] = exhausted;
    state.counters["calls_other"] = 1000 - ok - exhausted;
    state.counters["burst_s"] = took;
    state.counters["threads_most"] = static_cast<double>(most_threads);
    state.counters["fds_most"] = static_cast<double>(most_fds);
    state.counters["private_kb_before"] = static_cast<double>(private_before);
    state.counters["private_kb_most"] = static_cast<double>(most_private);
    state.counters["private_kb_end"] = static_cast<double>(private_end);
    state.counters["private_kb_75s_later"] = static_cast<double>(PrivateKb(pid));
    state.counters["threads_75s_later"] = static_cast<double>(StatusField(pid, "Threads"));
    a.agent->Signal(SIGTERM);
    a.agent->Wait(30s);
  }
}
BENCHMARK(BM_BurstOf1000Calls)->Iterations(1)->Unit(benchmark::kSecond);

// 1,000 health Watch streams held open for 10 s: the agent's threads and its share of a core.
// The status while the control calls fill the queue: 4 run (virsh takes 60 s), 1,000 wait for a
// place; 200 status calls one after another over one channel: their latency.
void BM_StatusBesideAFullQueue(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    std::filesystem::create_directories(dir.Join("scratch"));
    std::filesystem::create_directories(dir.Join("qemu"));
    std::string virsh = dir.WriteFile("virsh", "#!/bin/sh\nsleep 60\necho ok\n", 0755);
    dir.WriteFile("c.toml",
                  "[Log]\nfile = \"" + dir.Join("agent.log") +
                      "\"\n[Reporter]\naddr = \"127.0.0.1:1\"\ninterval = 3600\n"
                      "[Grpc]\nhost = \"127.0.0.1\"\nport = 0\nmax_calls = 4\n"
                      "max_queued = 1000\n[ScriptDownload]\nurl = \"http://127.0.0.1:1/\"\n");
    AgentProcess agent(
        {.args = {"-c", dir.Join("c.toml")},
         .binds = {{virsh, "/usr/bin/virsh"}, {dir.Join("qemu"), "/etc/libvirt/qemu"}},
         .scratch = dir.Join("scratch")});
    int port = ListenPort(agent);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
    auto control = ::control::VMCreationService::NewStub(channel);
    struct Call {
      grpc::ClientContext c;
      ::control::OperationVMRequest req;
      ::control::OperationVMResponse resp;
    };
    std::vector<std::unique_ptr<Call>> calls;
    for (int i = 0; i < 1004; ++i) {
      auto& c = calls.emplace_back(std::make_unique<Call>());
      c->req.set_uuid("u" + std::to_string(i));  // one operation each: no joining
      c->req.set_action("start_vm");
      control->async()->OperationVM(&c->c, &c->req, &c->resp, [](grpc::Status) {});
    }
    auto agent_stub = brantix::v1::Agent::NewStub(channel);
    int queued = 0;
    for (int i = 0; i < 1000 && queued < 1000; ++i) {
      grpc::ClientContext c;
      brantix::v1::StatusResponse r;
      (void)agent_stub->Status(&c, brantix::v1::StatusRequest(), &r);
      queued = r.calls().queued();
      std::this_thread::sleep_for(10ms);
    }
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
      grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + 5s);
      brantix::v1::StatusResponse r;
      auto t0 = std::chrono::steady_clock::now();
      grpc::Status s = agent_stub->Status(&c, brantix::v1::StatusRequest(), &r);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!s.ok()) state.SkipWithError(s.error_message().c_str());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["queued"] = queued;
    state.counters["status_ms_median"] = ms[ms.size() / 2];
    state.counters["status_ms_p99"] = ms[ms.size() * 99 / 100];
    state.counters["status_ms_max"] = ms.back();
    for (auto& c : calls) c->c.TryCancel();
    agent.Signal(SIGTERM);
    agent.Signal(SIGTERM);
    agent.Wait(60s);
  }
}
BENCHMARK(BM_StatusBesideAFullQueue)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Callers that hold the agent's memory: 20,000 identical OperationVMs at max_calls 2,
// max_queued 4 (their codes, the agent's memory before, 5 s after, and 12 s after their
// connection went), then 100 peers that
// never read asking for one 12 MiB answer (joined to one run): the agent's memory while they
// hold it.
void BM_CallersOfOneAnswer(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    for (const char* d : {"scratch", "qemu"}) std::filesystem::create_directories(dir.Join(d));
    std::string virsh = dir.WriteFile(
        "virsh",
        "#!/bin/sh\nsleep 2\nif [ \"$1\" = start ]; then head -c 12582912 /dev/zero | tr '\\0' x;"
        " fi\necho ok\n",
        0755);
    dir.WriteFile("c.toml",
                  "[Log]\nfile = \"" + dir.Join("agent.log") +
                      "\"\n[Reporter]\naddr = \"127.0.0.1:1\"\ninterval = 3600\n"
                      "[Grpc]\nhost = \"127.0.0.1\"\nport = 0\nmax_calls = 2\nmax_queued = 4\n"
                      "max_power_queued = " +
                      std::to_string(state.range(0)) +
                      "\n[ScriptDownload]\nurl = \"http://127.0.0.1:1/\"\n");
    AgentProcess agent(
        {.args = {"-c", dir.Join("c.toml")},
         .binds = {{virsh, "/usr/bin/virsh"}, {dir.Join("qemu"), "/etc/libvirt/qemu"}},
         .scratch = dir.Join("scratch")});
    int port = ListenPort(agent);
    if (port <= 0) {
      state.SkipWithError("the agent did not start");
      return;
    }
    const long start_kb = RssKb(agent.pid());
    {
      auto control = ::control::VMCreationService::NewStub(grpc::CreateChannel(
          "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
      std::map<grpc::StatusCode, int> codes = CallAtOnce(*control, 20000, 60s, "u1", "reboot_vm");
      state.counters["identical_ok"] = codes[grpc::StatusCode::OK];
      state.counters["identical_exhausted"] = codes[grpc::StatusCode::RESOURCE_EXHAUSTED];
      std::this_thread::sleep_for(5s);
      state.counters["rss_after_identical_mb"] = RssKb(agent.pid()) / 1024.0;
    }
    std::this_thread::sleep_for(12s);
    state.counters["rss_start_mb"] = start_kb / 1024.0;
    state.counters["rss_after_its_connection_mb"] = RssKb(agent.pid()) / 1024.0;
    {
      StubbornPeers peers(port, 100, "/control.VMCreationService/OperationVM",
                          std::string("\x0a\x02u2\x12\x08start_vm", 14));
      std::this_thread::sleep_for(6s);  // the run (2 s) has ended and the answer gone out
      state.counters["rss_100_readers_of_12mib_mb"] = RssKb(agent.pid()) / 1024.0;
    }
    agent.Signal(SIGTERM);
    agent.Signal(SIGTERM);
    agent.Wait(60s);
  }
}
BENCHMARK(BM_CallersOfOneAnswer)
    ->Arg(4)
    ->Arg(200)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_IdleHealthWatchers(benchmark::State& state) {
  for (auto _ : state) {
    SlowVirshAgent a(0);
    pid_t pid = a.agent->pid();
    grpc::ChannelArguments args;
    // Gives the channel its own connection rather than one shared through the process-wide pool.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(a.port),
                                             grpc::InsecureChannelCredentials(), args);
    auto stub = grpc::health::v1::Health::NewStub(channel);
    // The reader uses the context, so it is declared after it and destroyed first.
    struct Watch {
      grpc::ClientContext c;
      std::unique_ptr<grpc::ClientReader<grpc::health::v1::HealthCheckResponse>> reader;
      grpc::health::v1::HealthCheckResponse first;
    };
    std::vector<std::unique_ptr<Watch>> watches;
    grpc::health::v1::HealthCheckRequest req;
    for (int i = 0; i < 1000; ++i) {
      auto& w = watches.emplace_back(std::make_unique<Watch>());
      w->reader = stub->Watch(&w->c, req);
      w->reader->Read(&w->first);  // the current status: the stream is open
    }
    // Taken after every stream has had its first read, so the cost of opening them is left out.
    long cpu_before = CpuTicks(pid);
    std::this_thread::sleep_for(10s);
    long cpu = CpuTicks(pid) - cpu_before;
    state.counters["threads"] = static_cast<double>(StatusField(pid, "Threads"));
    // Ticks to seconds, over the 10 s slept, as a percentage: 5 ticks at 100 a second are 0.05 s,
    // or 0.5 % of a core.
    state.counters["core_share_pct"] =
        100.0 * static_cast<double>(cpu) / static_cast<double>(sysconf(_SC_CLK_TCK)) / 10.0;
    // Ends the open streams from this side before their readers are destroyed and the agent is
    // told to stop.
    for (auto& w : watches) w->c.TryCancel();
    watches.clear();
    a.agent->Signal(SIGTERM);
    a.agent->Wait(30s);
  }
}
BENCHMARK(BM_IdleHealthWatchers)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace brantix::testing
