#include "pkg/metrics/live.h"

namespace brantix::metrics {

void LiveCollector::Add(const std::string& name, const std::string& help, bool counter,
                        Labels labels, std::function<double()> read) {
  std::lock_guard lock(mu_);
  Family& f = families_[name];
  f.help = help;
  f.counter = counter;
  f.series.push_back({std::move(labels), std::move(read)});
}

std::vector<prometheus::MetricFamily> LiveCollector::Collect() const {
  std::lock_guard lock(mu_);
  std::vector<prometheus::MetricFamily> out;
  for (const auto& [name, f] : families_) {
    prometheus::MetricFamily family{
        name, f.help, f.counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge,
        {}};
    for (const Series& s : f.series) {
      prometheus::ClientMetric m;
      for (const auto& [k, v] : s.labels) m.label.push_back({k, v});
      if (f.counter) {
        m.counter.value = s.read();
      } else {
        m.gauge.value = s.read();
      }
      family.metric.push_back(std::move(m));
    }
    out.push_back(std::move(family));
  }
  return out;
}

}  // namespace brantix::metrics
