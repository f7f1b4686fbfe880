// The standard process_* metrics, read from /proc/self at each scrape.

#include "pkg/metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brantix::metrics {
namespace {

// Builds a family with a single unlabelled series, putting the value in the field that matches the
// type, since the serializer reads only that one.
prometheus::MetricFamily Family(const std::string& name, const std::string& help,
                                prometheus::MetricType type, double value) {
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return {name, help, type, {m}};
}

// The fields of /proc/self/stat after the command name, numbered as proc(5) numbers them.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields(3);  // 1 (pid) and 2 (comm) left empty
  // The command name may itself hold spaces and parentheses, so the last one marks its end. In "7
  // (a) b) S 1" the text after it starts at S, which becomes field 3 behind the three empty
  // places, and 1 becomes field 4.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 2));
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;
}

// Reads the first word of each line and skips the rest until btime, the boot time in seconds since
// the epoch. Gives 0 when it is not found.
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::vector<std::string> f = StatFields();
  // A field that is absent, as when the stat file could not be read, counts as 0.
  auto num = [&](size_t i) { return i < f.size() ? std::stod(f[i]) : 0.0; };
  double open_fds = 0;
  std::error_code ec;
  // The error_code forms make a failed listing end the loop instead of throwing out of the scrape.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++open_fds;
  }
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  using prometheus::MetricType;
  // CPU and start times are in clock ticks: with 100 a second, 250 user and 50 system ticks make 3
  // s. Resident memory is in pages, virtual memory already in bytes. The start time counts from
  // boot, hence the added boot time.
  return {
      Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
             MetricType::Counter, (num(14) + num(15)) / tick),
      Family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
             num(24) * page),
      Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
             num(23)),
      Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
             open_fds - 1),  // less the listing's own
      Family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
             static_cast<double>(nofile.rlim_cur)),
      Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
             MetricType::Gauge, BootTime() + num(22) / tick),
  };
}

}  // namespace brantix::metrics
