/*
 * Holds callbacks that are asked for their values at scrape time, so nothing is stored between
 * scrapes. Add gathers single-value readers under a family name, AddSampled takes makers of whole
 * families, and Collect runs both kinds and builds the Prometheus form. All three take mu_, which
 * Collect keeps while the callbacks run, so a callback must not call back into the same collector.
 */
#include "pkg/metrics/live.h"

#include <algorithm>

namespace brantix::metrics {

void LiveCollector::Add(const std::string& name, const std::string& help, bool counter,
                        Labels labels, std::function<double()> read) {
  std::lock_guard lock(mu_);
  // The first use of a name creates the family; a later one appends a series and replaces help and
  // type for the whole family.
  Family& f = families_[name];
  f.help = help;
  f.counter = counter;
  f.series.push_back({std::move(labels), std::move(read)});
}

void LiveCollector::AddSampled(std::function<std::vector<SampledFamily>()> make) {
  std::lock_guard lock(mu_);
  sampled_.push_back(std::move(make));
}

std::vector<prometheus::MetricFamily> LiveCollector::Collect() const {
  std::lock_guard lock(mu_);
  std::vector<prometheus::MetricFamily> out;
  for (const auto& [name, f] : families_) {
    prometheus::MetricFamily family{
        name,
        f.help,
        f.counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge,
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
  // Sampled families follow the named ones and are not merged with them, so a name used in both
  // would come out twice.
  for (const auto& make : sampled_) {
    for (SampledFamily& f : make()) {
      prometheus::MetricFamily family{
          std::move(f.name),
          std::move(f.help),
          f.counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge,
          {}};
      family.metric.reserve(f.samples.size());
      for (SampledFamily::Sample& s : f.samples) {
        prometheus::ClientMetric m;
        // In the order of their names, as the registry's own series have them.
        std::sort(s.labels.begin(), s.labels.end());
        for (auto& [k, v] : s.labels) m.label.push_back({std::move(k), std::move(v)});
        if (f.counter) {
          m.counter.value = s.value;
        } else {
          m.gauge.value = s.value;
        }
        family.metric.push_back(std::move(m));
      }
      out.push_back(std::move(family));
    }
  }
  return out;
}

}  // namespace brantix::metrics
