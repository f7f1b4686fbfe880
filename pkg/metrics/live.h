#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "prometheus/collectable.h"
#include "prometheus/metric_family.h"

namespace brantix::metrics {

// Values read from the components at each scrape, not pushed to the registry: what the agent
// holds now (calls waiting, connections open) and counts it keeps itself (entries dropped).
// A family whose series are made anew at each scrape (their number varies: one per domain).
struct SampledFamily {
  struct Sample {
    std::vector<std::pair<std::string, std::string>> labels = {};
    double value = 0;
  };
  std::string name = {}, help = {};
  bool counter = false;
  std::vector<Sample> samples = {};
};

class LiveCollector : public prometheus::Collectable {
 public:
  using Labels = std::map<std::string, std::string>;
  // Families made by `make` at each scrape.
  void AddSampled(std::function<std::vector<SampledFamily>()> make);
  // One series of the family `name` (a gauge, or a counter when `counter`). Series of one name
  // share its help text and type.
  void Add(const std::string& name, const std::string& help, bool counter, Labels labels,
           std::function<double()> read);
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  struct Series {
    Labels labels;
    std::function<double()> read;
  };
  struct Family {
    std::string help;
    bool counter = false;
    std::vector<Series> series;
  };
  mutable std::mutex mu_;
  std::map<std::string, Family> families_;                            // guarded by mu_
  std::vector<std::function<std::vector<SampledFamily>()>> sampled_;  // guarded by mu_
};

}  // namespace brantix::metrics
