// Reports that follow the host, against a report only every interval with qemu-img for every
// disk (on_change = false), side by side in one run:
// - BM_PassOver400Domains: one pass over 400 domains with declared qcow2 disks: wall time and
//   CPU per pass, the programs it runs included (getrusage of the children);
// - BM_AgentAt1sWith50Domains: the real agent at a 1 s interval for 20 s: its CPU and that of
//   the programs it runs (cutime/cstime), in % of one core;
// - BM_ChangeToReport: a domain started, stopped, defined and undefined behind the agent's back
//   (10 of each; 1 of start and stop when switched off, which waits for the 30 s interval): the
//   time until the report that shows it reaches the service, and the first report after start;
// - BM_BurstsAndFlapping: 20 domains started within 50 ms (reports in the next 3 s), and one
//   domain flapping every 20 ms for 5 s (reports meanwhile).
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <thread>

#include "bench/agent_stats.h"
#include "benchmark/benchmark.h"
#include "center/reporter/reporter.h"
#include "testing/report_sink.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }
// CPU seconds of this process and of the children it has waited for.
double CpuWithChildren() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return Seconds(self.ru_utime) + Seconds(self.ru_stime) + Seconds(children.ru_utime) +
         Seconds(children.ru_stime);
}

// User + system CPU of a process and of its waited-for children, in clock ticks.
long CpuTicksWithChildren(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long sum = 0;
  for (int i = 3; i <= 17 && rest >> field; ++i) {
    if (i >= 14) sum += std::stol(field);
  }
  return sum;
}

std::string Config(TempDir& dir, int interval, bool on_change, const std::string& sink) {
  return dir.WriteFile(
      "c.toml", "[Log]\nfile = \"" + dir.Join("agent.log") + "\"\nlevel = \"info\"\n[Reporter]\naddr = \"" +
                    sink + "\"\ninterval = " + std::to_string(interval) +
                    "\non_change = " + (on_change ? "true" : "false") +
                    "\n[Grpc]\nhost = \"127.0.0.1\"\nport = " + std::to_string(FreePort()) +
                    "\n[ScriptDownload]\nurl = \"http://127.0.0.1:1/\"\n");
}

void BM_PassOver400Domains(benchmark::State& state) {
  const bool on_change = state.range(0) == 1;
  // 400 domains with real qcow2 images, their definitions naming the images where they are.
  static TempDir* dir = [] {
    auto* d = new TempDir();
    MakeHost(*d, 400);
    for (int i = 0; i < 400; ++i) {
      std::string name = "vm" + std::to_string(i);
      d->WriteFile("qemu/" + name + ".xml",
                   reporter::DomainXml(name, "u" + std::to_string(i), "4194304", "4", "",
                                       {"a", "b", "c"},
                                       d->Join("data/" + name + "img/" + name + ".disk")));
    }
    return d;
  }();
  // The service in a process of its own: what this process spends is the pass's alone.
  static int sink_port = FreePort();
  static AgentProcess* sink = new AgentProcess(
      {.args = {"sink", "--listen", "127.0.0.1:" + std::to_string(sink_port)},
       .program = AgentProcess::CtlBinary()});
  static bool listening = sink->WaitForStderr("sink listening", 10s) ||
                          sink->WaitForStdout("sink listening", 10s);
  if (!listening) {
    state.SkipWithError("brantixctl sink did not start");
    return;
  }
  const std::string sink_address = "127.0.0.1:" + std::to_string(sink_port);
  reporter::Paths paths;
  paths.domain_dir = dir->Join("qemu/");
  paths.state_dir = dir->Join("run/");
  paths.sshd_config = dir->Join("ssh/sshd_config");
  paths.disk_format = dir->Join("data/%simg/%s.disk");
  cmd_client::ProcessRunner runner;
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  reporter::Reporter r(ctx::NewContext(c, cancel),
                       {.paths = paths,
                        .runner = &runner,
                        .settings = {.report_addr = sink_address, .in_process_disks = on_change}});
  r.collector();  // the definitions parsed once, as a running agent has them
  double cpu = 0;
  for (auto _ : state) {
    double before = CpuWithChildren();
    reporter::PassOutcome o = r.collector();
    cpu += CpuWithChildren() - before;
    if (!o.delivered || o.reported_by_state["shutoff"] != 400) {
      state.SkipWithError("the pass did not report all 400 domains");
      break;
    }
  }
  state.counters["cpu_ms_per_pass"] = 1000 * cpu / static_cast<double>(state.iterations());
  state.SetLabel(on_change ? "in-process sizes" : "qemu-img for every disk");
}
BENCHMARK(BM_PassOver400Domains)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_AgentAt1sWith50Domains(benchmark::State& state) {
  const bool on_change = state.range(0) == 1;
  TempDir dir;
  ReportSink sink;
  AgentProcess agent({.args = {"-c", Config(dir, 1, on_change, sink.Address())},
                      .binds = MakeHost(dir, 50),
                      .scratch = dir.Join("scratch")});
  while (!Ready(agent)) std::this_thread::sleep_for(1ms);
  sink.WaitFor(2, 10s);
  long own = CpuTicks(agent.pid()), all = CpuTicksWithChildren(agent.pid());
  size_t reports = sink.Reports().size();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) std::this_thread::sleep_for(20s);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  state.counters["agent_cpu_percent"] =
      100.0 * static_cast<double>(CpuTicks(agent.pid()) - own) / tick / secs;
  state.counters["with_programs_cpu_percent"] =
      100.0 * static_cast<double>(CpuTicksWithChildren(agent.pid()) - all) / tick / secs;
  state.counters["reports"] = static_cast<double>(sink.Reports().size() - reports);
  state.SetLabel(on_change ? "on_change" : "off");
  agent.Signal(SIGTERM);
  agent.Wait(10s);
}
BENCHMARK(BM_AgentAt1sWith50Domains)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Seconds from now until a report arrives for which `ok` holds (after `from` reports); -1 after
// `limit`.
double Until(ReportSink& sink, size_t from,
             const std::function<bool(const ::reporter::AgentReport&)>& ok,
             std::chrono::seconds limit) {
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    sink.WaitFor(from + 1, 100ms);
    auto reports = sink.Reports();
    for (size_t i = from; i < reports.size(); ++i) {
      if (ok(reports[i])) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
    from = reports.size();
  }
  return -1;
}

std::string StateOf(const ::reporter::AgentReport& r, const std::string& uuid) {
  auto it = r.virtualmachines().find(uuid);
  return it == r.virtualmachines().end() ? "" : it->second.state();
}

void BM_ChangeToReport(benchmark::State& state) {
  const bool on_change = state.range(0) == 1;
  const int rounds = on_change ? 10 : 1;
  TempDir dir;
  ReportSink sink;
  auto binds = MakeHost(dir, 5);
  // The image of the domain that is defined and undefined.
  fs::create_directories(dir.Join("data/extraimg"));
  cmd_client::ExecProxyWithTimeout(ctx::Background(), 10s, "qemu-img",
                                   {"create", "-q", "-f", "qcow2",
                                    dir.Join("data/extraimg/extra.disk"), "20G"});
  auto spawned = std::chrono::steady_clock::now();
  AgentProcess agent({.args = {"-c", Config(dir, 30, on_change, sink.Address())},
                      .binds = binds,
                      .scratch = dir.Join("scratch")});
  sink.WaitFor(1, 60s);
  double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - spawned).count();
  std::vector<double> took;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      // Started and stopped: vm0's run-state file.
      size_t n = sink.Reports().size();
      dir.WriteFile("run/vm0.xml", "<domstatus/>");
      took.push_back(Until(sink, n, [](const auto& r) { return StateOf(r, "u0") == "running"; }, 40s));
      n = sink.Reports().size();
      fs::remove(dir.Join("run/vm0.xml"));
      took.push_back(Until(sink, n, [](const auto& r) { return StateOf(r, "u0") == "shutoff"; }, 40s));
      if (!on_change) continue;
      // Defined and undefined: a sixth domain's definition.
      n = sink.Reports().size();
      dir.WriteFile("qemu/extra.xml",
                    reporter::DomainXml("extra", "ux", "1048576", "1", "", {"a", "b", "c"}));
      took.push_back(Until(sink, n, [](const auto& r) { return !StateOf(r, "ux").empty(); }, 40s));
      n = sink.Reports().size();
      fs::remove(dir.Join("qemu/extra.xml"));
      took.push_back(Until(sink, n, [](const auto& r) { return StateOf(r, "ux").empty(); }, 40s));
    }
  }
  std::sort(took.begin(), took.end());
  state.counters["first_report_s"] = first;
  state.counters["changes"] = static_cast<double>(took.size());
  state.counters["min_s"] = took.front();
  state.counters["median_s"] = took[took.size() / 2];
  state.counters["max_s"] = took.back();
  state.SetLabel(on_change ? "on_change, interval 30 s" : "off, interval 30 s");
  agent.Signal(SIGTERM);
  agent.Wait(10s);
}
BENCHMARK(BM_ChangeToReport)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BurstsAndFlapping(benchmark::State& state) {
  TempDir dir;
  ReportSink sink;
  AgentProcess agent({.args = {"-c", Config(dir, 30, true, sink.Address())},
                      .binds = MakeHost(dir, 20),
                      .scratch = dir.Join("scratch")});
  sink.WaitFor(1, 10s);
  size_t burst_reports = 0, flap_reports = 0;
  bool last_complete = false;
  for (auto _ : state) {
    size_t n = sink.Reports().size();
    for (int i = 0; i < 20; ++i) {
      dir.WriteFile("run/vm" + std::to_string(i) + ".xml", "<domstatus/>");
      std::this_thread::sleep_for(2500us);  // 20 in 50 ms
    }
    std::this_thread::sleep_for(3s);
    auto reports = sink.Reports();
    burst_reports = reports.size() - n;
    last_complete = !reports.empty() && reports.back().virtualmachines_size() == 20 &&
                    std::all_of(reports.back().virtualmachines().begin(),
                                reports.back().virtualmachines().end(),
                                [](const auto& kv) { return kv.second.state() == "running"; });
    n = sink.Reports().size();
    auto until = std::chrono::steady_clock::now() + 5s;
    for (bool up = false; std::chrono::steady_clock::now() < until; up = !up) {
      if (up) {
        dir.WriteFile("run/vm0.xml", "<domstatus/>");
      } else {
        fs::remove(dir.Join("run/vm0.xml"));
      }
      std::this_thread::sleep_for(20ms);
    }
    flap_reports = sink.Reports().size() - n;
  }
  state.counters["burst_reports_in_3s"] = static_cast<double>(burst_reports);
  state.counters["burst_last_complete"] = last_complete ? 1 : 0;
  state.counters["flapping_reports_in_5s"] = static_cast<double>(flap_reports);
  agent.Signal(SIGTERM);
  agent.Wait(10s);
}
BENCHMARK(BM_BurstsAndFlapping)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace brantix::testing
