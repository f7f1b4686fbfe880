// A fleet of agents started together (a package upgrade, a power event), simulated: when do their
// interval reports reach the service? Each agent's schedule is the collector's own (its phase
// drawn as the collector draws it), against the schedule it had before (phase = the interval).
#include <algorithm>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "center/reporter/collector.h"

namespace brantix::reporter {
namespace {

using namespace std::chrono_literals;

// Reports per second at the service over the three intervals after the start: the busiest second
// against the mean. Arg(0): the phase drawn; Arg(1): the phase the whole interval (before).
void BM_FleetOf200ReportsPerSecond(benchmark::State& state) {
  constexpr int kAgents = 200;
  constexpr auto kInterval = 30s;
  const bool in_step = state.range(0) == 1;
  double busiest = 0, mean = 0;
  for (auto _ : state) {
    std::mt19937_64 gen(42);
    std::uniform_real_distribution<double> draw(0, 1);
    std::vector<int> per_second(4 * 30 + 2, 0);
    for (int a = 0; a < kAgents; ++a) {
      // Started within one second of each other.
      auto start = std::chrono::duration_cast<sys::Clock::duration>(draw(gen) * 1s);
      auto phase =
          in_step ? sys::Clock::duration(kInterval) : Collector::Phase(kInterval, draw(gen));
      for (auto at = start + phase; at < start + 3 * kInterval + 1s; at += kInterval) {
        ++per_second[std::chrono::duration_cast<std::chrono::seconds>(at).count()];
      }
    }
    // The seconds after the start's own reports, over three intervals.
    std::vector<int> window(per_second.begin() + 1, per_second.begin() + 1 + 3 * 30);
    busiest = *std::max_element(window.begin(), window.end());
    mean = static_cast<double>(3 * kAgents) / window.size();
  }
  state.counters["busiest_per_s"] = busiest;
  state.counters["mean_per_s"] = mean;
  state.counters["busiest_over_mean"] = busiest / mean;
  state.SetLabel(in_step ? "before: phase = interval" : "phase drawn");
}
BENCHMARK(BM_FleetOf200ReportsPerSecond)->Arg(0)->Arg(1)->Iterations(1);

}  // namespace
}  // namespace brantix::reporter
