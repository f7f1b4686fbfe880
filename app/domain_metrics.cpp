/*
 * Builds one scrape's metric families from the samples it is given, in a single loop over the
 * domains that fit under the limit. Each domain adds a sample to the state, vCPU and memory
 * families; the disk and process families get one only when their figure can be had. The host's
 * boot time is read under `proc` at most once and shared by the domains after it. The families
 * leave in a fixed order, also when they hold no sample.
 */
#include "app/domain_metrics.h"

#include <algorithm>
#include <optional>

#include "center/reporter/run_state.h"

namespace brantix::app {

std::vector<metrics::SampledFamily> DomainFamilies(
    const std::vector<reporter::DomainSample>& samples, size_t max_domains,
    const std::string& proc) {
  using Family = metrics::SampledFamily;
  Family state{"brantix_domain_state",
               "libvirt's state of each domain and its reason (1 for the current one).",
               false,
               {}};
  Family vcpus{
      "brantix_domain_vcpus", "vCPUs of each domain, as its definition has them.", false, {}};
  Family memory{
      "brantix_domain_memory_bytes", "Memory of each domain, as its definition has it.", false, {}};
  Family capacity{
      "brantix_domain_disk_capacity_bytes", "Virtual size of each domain's disk image.", false, {}};
  Family allocation{"brantix_domain_disk_allocation_bytes",
                    "Space each domain's disk image takes on its file system.",
                    false,
                    {}};
  Family cpu{
      "brantix_domain_cpu_seconds_total", "CPU time of each domain's QEMU process.", true, {}};
  Family rss{"brantix_domain_resident_memory_bytes",
             "Resident memory of each domain's QEMU process.",
             false,
             {}};
  Family left_out{"brantix_domain_metrics_left_out",
                  "Domains without per-domain series, past [Metrics] max_domains.",
                  false,
                  {}};

  const size_t shown = std::min(samples.size(), max_domains);
  std::optional<std::chrono::system_clock::time_point> boot;
  bool boot_read = false;
  // The first `shown` samples win, in the caller's order; nothing is sorted here.
  for (size_t i = 0; i < shown; ++i) {
    const reporter::DomainSample& s = samples[i];
    std::vector<std::pair<std::string, std::string>> id = {{"domain", s.name}, {"uuid", s.uuid}};
    auto with = [&](double value) { return Family::Sample{id, value}; };
    // A copy, since `with` still reads `id` for the families below.
    auto labels = id;
    labels.emplace_back("state", s.run.state);
    labels.emplace_back("reason", s.run.reason);
    state.samples.push_back({std::move(labels), 1});
    vcpus.samples.push_back(with(s.vcpus));
    memory.samples.push_back(with(static_cast<double>(s.memory_bytes)));
    // Without a figure the domain gets no sample, rather than a 0 that would read as an empty
    // disk.
    if (s.disk_capacity_bytes) {
      capacity.samples.push_back(with(static_cast<double>(*s.disk_capacity_bytes)));
    }
    if (s.disk_allocated_bytes) {
      allocation.samples.push_back(with(static_cast<double>(*s.disk_allocated_bytes)));
    }
    if (s.run.pid > 0 && s.status_written != std::chrono::system_clock::time_point{}) {
      // Read on first need, so a scrape with no running domain never asks. The flag is separate
      // from `boot` so that a failed read is not tried again for each domain.
      if (!boot_read) {
        boot = reporter::BootTime(proc);
        boot_read = true;
      }
      // Skips only the process figures: nothing else follows in the loop body.
      if (!boot) continue;
      if (auto p = reporter::QemuProcess(proc, s.run.pid, s.status_written, *boot)) {
        cpu.samples.push_back(with(p->cpu_seconds));
        rss.samples.push_back(with(static_cast<double>(p->rss_bytes)));
      }
    }
  }
  // Cannot wrap below zero, as `shown` is at most the sample count: 10 samples with a limit of 4
  // give 6, and 3 samples give 0.
  left_out.samples.push_back({{}, static_cast<double>(samples.size() - shown)});
  std::vector<Family> out;
  for (Family* f : {&state, &vcpus, &memory, &capacity, &allocation, &cpu, &rss, &left_out}) {
    out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace brantix::app
