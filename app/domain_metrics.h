#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "center/reporter/reporter.h"
#include "pkg/metrics/live.h"

namespace brantix::app {

// The per-domain series of one scrape: from the last pass's samples (state and reason, vCPUs,
// memory, disk capacity) and, read now, each disk image's allocation and each QEMU process's CPU
// time and resident memory (a process whose start does not fit its run-state file is another
// one that took the pid over: no figures). At most `max_domains` domains; `left_out` counts
// the rest. Labels: domain and uuid (state and reason on the state series).
std::vector<metrics::SampledFamily> DomainFamilies(
    const std::vector<reporter::DomainSample>& samples, size_t max_domains,
    const std::string& proc);

}  // namespace brantix::app
