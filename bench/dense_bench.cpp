// A dense host: N domains (100, 1,000, 5,000) with real qcow2 headers (small sparse images),
// definitions that declare them and run-state files, side by side in one run.
// - BM_DensePass/N: in this process, one reporter: a full pass (CPU and wall, per domain), a pass
//   for changes after one domain changed, the report's size, and the heap the reporter keeps per
//   domain;
// - BM_DenseAgent/N: the real agent in a private mount namespace over the made-up host: its
//   private memory, its idle CPU at the shipped interval (30 s), and, under a background of 100
//   changes a second spread over the domains, the time from each change to the delivered report
//   that shows it (median and max) and its CPU meanwhile;
// - BM_PerDomainMetrics400: the cost of a scrape of the per-domain series for 400 domains, and
//   of a pass with and without them.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "app/domain_metrics.h"
#include "bench/agent_stats.h"
#include "benchmark/benchmark.h"
#include "center/reporter/reporter.h"
#include "pkg/metrics/metrics.h"
#include "testing/report_sink.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double ProcessCpu() {
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  return static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
         static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
}

// The first bytes of a real 20G qcow2 image, written into each image as a sparse file of its
// length: the header the agent reads is real, and N images cost little disk.
struct Template {
  std::string bytes;
  off_t size = 0;
};
const Template& Qcow2() {
  static Template* t = [] {
    auto* out = new Template();
    TempDir dir;
    std::string img = dir.Join("t.qcow2");
    cmd_client::ExecProxyWithTimeout(ctx::Background(), 10s, "qemu-img",
                                     {"create", "-q", "-f", "qcow2", img, "20G"});
    out->bytes = ReadFile(img);
    out->size = static_cast<off_t>(out->bytes.size());
    return out;
  }();
  return *t;
}
void WriteSparse(const std::string& path, const Template& t) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::string zeros(4096, '\0');
  for (size_t at = 0; at < t.bytes.size(); at += 4096) {
    size_t n = std::min<size_t>(4096, t.bytes.size() - at);
    if (t.bytes.compare(at, n, zeros, 0, n) != 0) {
      (void)!pwrite(fd, t.bytes.data() + at, n, static_cast<off_t>(at));
    }
  }
  (void)!ftruncate(fd, t.size);
  close(fd);
}

std::string Uuid(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "3f2c6a6e-0000-4000-8000-%012d", i);
  return text;
}

// A host of `n` domains in DIR (every third running), their definitions naming their images
// under `data` (where the agent will find them); the binds that put it over the host paths.
std::vector<std::pair<std::string, std::string>> MakeDenseHost(TempDir& dir, int n,
                                                               const std::string& data) {
  for (const char* d : {"qemu", "run", "ssh", "data", "scratch", "log"}) {
    fs::create_directories(dir.Join(d));
  }
  dir.WriteFile("ssh/sshd_config", "ListenAddress 10.0.0.5\n");
  const Template& t = Qcow2();
  for (int i = 0; i < n; ++i) {
    std::string name = "vm" + std::to_string(i);
    dir.WriteFile("qemu/" + name + ".xml",
                  reporter::DomainXml(name, Uuid(i), "4194304", "4", "", {"a", "b", "c"},
                                      data + "/" + name + "img/" + name + ".disk"));
    fs::create_directories(dir.Join("data/" + name + "img"));
    WriteSparse(dir.Join("data/" + name + "img/" + name + ".disk"), t);
    if (i % 3 == 0) {
      dir.WriteFile("run/" + name + ".xml",
                    "<domstatus state='running' reason='booted' pid='999999999'>\n</domstatus>\n");
    }
  }
  return {{dir.Join("qemu"), "/etc/libvirt/qemu"},
          {dir.Join("run"), "/var/run/libvirt/qemu"},
          {dir.Join("ssh"), "/etc/ssh"},
          {dir.Join("data"), "/opt/data"},
          {dir.Join("log"), "/var/log/libvirt/qemu"}};
}

// The host of BM_DensePass, made once per size.
TempDir& HostOf(int n) {
  static std::map<int, TempDir*> hosts;
  TempDir*& d = hosts[n];
  if (d == nullptr) {
    d = new TempDir();
    MakeDenseHost(*d, n, d->Join("data"));
  }
  return *d;
}

reporter::Paths PathsIn(TempDir& dir) {
  reporter::Paths p;
  p.domain_dir = dir.Join("qemu/");
  p.state_dir = dir.Join("run/");
  p.sshd_config = dir.Join("ssh/sshd_config");
  p.disk_format = dir.Join("data/%simg/%s.disk");
  p.log_dir = dir.Join("log/");
  return p;
}

// The service in a process of its own that does not decode what it gets, so that what this
// process spends, and the wall time of a pass, are the pass's alone.
std::string SinkAddress() {
  static int port = FreePort();
  // Destroyed at exit, which ends its process: the sink does not outlive the benchmark.
  static AgentProcess sink({.args = {std::to_string(port)}, .program = BRANTIX_BENCH_NULL_SINK});
  static bool listening = sink.WaitForStdout("listening", 10s);
  (void)listening;
  return "127.0.0.1:" + std::to_string(port);
}

void BM_DensePass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempDir& dir = HostOf(n);
  reporter::Paths paths = PathsIn(dir);
  cmd_client::ProcessRunner runner;
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  malloc_trim(0);
  const size_t heap_before = mallinfo2().uordblks;
  auto r = std::make_unique<reporter::Reporter>(
      ctx::NewContext(c, cancel),
      reporter::Reporter::Options{
          .paths = paths,
          .runner = &runner,
          .settings = {.report_addr = SinkAddress(), .in_process_disks = true}});
  reporter::PassOutcome first = r->collector();  // definitions parsed once, as an agent has them
  if (!first.delivered && first.failed_step != "size") {
    state.SkipWithError(("first pass failed: " + first.failed_step + " " + first.error).c_str());
    return;
  }
  const size_t heap_kept = mallinfo2().uordblks - heap_before;
  double full_cpu = 0, full_wall = 0, change_cpu = 0, change_wall = 0;
  int64_t passes = 0;
  size_t bytes = 0;
  int k = 0;
  for (auto _ : state) {
    double cpu0 = ProcessCpu();
    auto t0 = std::chrono::steady_clock::now();
    reporter::PassOutcome full = r->collector();
    full_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    full_cpu += ProcessCpu() - cpu0;
    bytes = full.report_bytes;
    // One domain changed: its run-state file comes or goes.
    std::string name = "vm" + std::to_string(++k % n);
    std::string run = dir.Join("run/" + name + ".xml");
    if (fs::exists(run)) {
      fs::remove(run);
    } else {
      dir.WriteFile("run/" + name + ".xml", "<domstatus state='running' reason='booted'>\n");
    }
    std::set<std::string> changed = {name};
    cpu0 = ProcessCpu();
    t0 = std::chrono::steady_clock::now();
    r->collector(&changed);
    change_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    change_cpu += ProcessCpu() - cpu0;
    ++passes;
  }
  state.counters["full_cpu_us_per_domain"] = 1e6 * full_cpu / passes / n;
  state.counters["full_cpu_ms"] = 1e3 * full_cpu / passes;
  state.counters["full_wall_ms"] = 1e3 * full_wall / passes;
  state.counters["change_cpu_ms"] = 1e3 * change_cpu / passes;
  state.counters["change_wall_ms"] = 1e3 * change_wall / passes;
  state.counters["report_bytes"] = static_cast<double>(bytes);
  state.counters["report_bytes_per_domain"] = static_cast<double>(bytes) / n;
  state.counters["heap_kept_bytes_per_domain"] = static_cast<double>(heap_kept) / n;
  state.SetLabel(first.delivered ? "delivered" : "report too large: " + first.error);
}
BENCHMARK(BM_DensePass)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

// Private memory of a process (smaps_rollup: Private_Clean + Private_Dirty), in kB.
long PrivateKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  long kb = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
      kb += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return kb;
}

void BM_DenseAgent(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempDir dir;
  auto binds = MakeDenseHost(dir, n, "/opt/data");
  ReportSink sink;
  std::string cfg = Config(dir, FreePort(), sink.Address(), 30);
  AgentProcess agent({.args = {"-c", cfg}, .binds = binds, .scratch = dir.Join("scratch")});
  while (!Ready(agent)) std::this_thread::sleep_for(1ms);
  sink.WaitFor(1, 30s);
  std::this_thread::sleep_for(2s);  // settled
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto all_ticks = [&] {
    // The agent, its threads, and the programs it waited for.
    std::string stat = ReadFile("/proc/" + std::to_string(agent.pid()) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long sum = 0;
    for (int i = 3; i <= 17 && rest >> f; ++i) {
      if (i >= 14) sum += std::stol(f);
    }
    return sum;
  };
  for (auto _ : state) {
    state.counters["private_mb"] = static_cast<double>(PrivateKb(agent.pid())) / 1024;
    // Idle at the shipped interval: 30 s, so one interval pass falls in the window.
    long before = all_ticks();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(30s);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["idle_cpu_percent"] =
        100.0 * static_cast<double>(all_ticks() - before) / tick / secs;

    // 100 changes a second over the domains for 10 s: each change toggles a domain's run state;
    // its delay is until the first report that shows it.
    struct Change {
      int domain;
      bool running;
      std::chrono::steady_clock::time_point at;
    };
    std::vector<Change> changes;
    std::mt19937 gen(7);
    std::vector<bool> running(n);
    for (int i = 0; i < n; ++i) running[i] = i % 3 == 0;
    size_t reports_before = sink.Reports().size();
    before = all_ticks();
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
      std::this_thread::sleep_until(t0 + i * 10ms);
      int d = static_cast<int>(gen() % static_cast<unsigned>(n));
      std::string run = dir.Join("run/vm" + std::to_string(d) + ".xml");
      running[d] = !running[d];
      if (running[d]) {
        dir.WriteFile("run/vm" + std::to_string(d) + ".xml", "<domstatus state='running'>\n");
      } else {
        fs::remove(run);
      }
      changes.push_back({d, running[d], std::chrono::steady_clock::now()});
    }
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["busy_cpu_percent"] =
        100.0 * static_cast<double>(all_ticks() - before) / tick / secs;
    std::this_thread::sleep_for(3s);  // the last changes reported
    // The delay of each change: the first report that arrived after it and shows its state (a
    // later change of the same domain ends the search).
    auto reports = sink.Reports();
    auto arrivals = sink.Arrivals();
    std::vector<double> delays;
    int superseded = 0;  // changed again before any report could show it
    for (size_t i = 0; i < changes.size(); ++i) {
      const Change& ch = changes[i];
      std::string want = ch.running ? "running" : "shutoff";
      auto next = std::chrono::steady_clock::time_point::max();
      for (size_t j = i + 1; j < changes.size(); ++j) {
        if (changes[j].domain == ch.domain) {
          next = changes[j].at;
          break;
        }
      }
      bool seen = false;
      for (size_t r = reports_before; r < reports.size(); ++r) {
        if (arrivals[r] < ch.at) continue;
        if (arrivals[r] > next) break;
        auto it = reports[r].virtualmachines().find(Uuid(ch.domain));
        if (it != reports[r].virtualmachines().end() && it->second.state() == want) {
          delays.push_back(std::chrono::duration<double>(arrivals[r] - ch.at).count());
          seen = true;
          break;
        }
      }
      if (!seen && next != std::chrono::steady_clock::time_point::max()) ++superseded;
    }
    std::sort(delays.begin(), delays.end());
    state.counters["changes_seen"] = static_cast<double>(delays.size());
    state.counters["changes_superseded"] = superseded;
    state.counters["change_to_report_median_ms"] =
        delays.empty() ? -1 : 1e3 * delays[delays.size() / 2];
    state.counters["change_to_report_max_ms"] = delays.empty() ? -1 : 1e3 * delays.back();
    state.counters["private_mb_after"] = static_cast<double>(PrivateKb(agent.pid())) / 1024;
  }
  agent.Signal(SIGTERM);
  agent.Wait(30s);
}
BENCHMARK(BM_DenseAgent)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Per-domain series for 400 domains: a scrape, and a pass with and without them.
void BM_PerDomainMetrics400(benchmark::State& state) {
  const bool per_domain = state.range(0) == 1;
  TempDir& dir = HostOf(400);
  cmd_client::ProcessRunner runner;
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  reporter::Reporter r(ctx::NewContext(c, cancel), {.paths = PathsIn(dir),
                                                    .runner = &runner,
                                                    .settings = {.report_addr = SinkAddress(),
                                                                 .in_process_disks = true,
                                                                 .samples = per_domain}});
  r.collector();
  metrics::Metrics m("bench", "bench");
  if (per_domain) {
    m.Sampled([&r] { return app::DomainFamilies(*r.Samples(), 1000, "/proc"); });
  }
  double pass_cpu = 0, scrape_cpu = 0;
  int64_t passes = 0;
  for (auto _ : state) {
    double t = ThreadCpu();
    r.collector();
    pass_cpu += ThreadCpu() - t;
    t = ThreadCpu();
    benchmark::DoNotOptimize(m.Text());
    scrape_cpu += ThreadCpu() - t;
    ++passes;
  }
  state.counters["pass_cpu_ms"] = 1e3 * pass_cpu / passes;
  state.counters["scrape_cpu_ms"] = 1e3 * scrape_cpu / passes;
  state.SetLabel(per_domain ? "per_domain = true" : "per_domain = false");
}
BENCHMARK(BM_PerDomainMetrics400)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

}  // namespace
}  // namespace brantix::testing
