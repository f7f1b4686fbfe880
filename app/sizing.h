#pragma once

#include <cstdint>
#include <optional>

#include "pkg/grpcx/grpcx.h"
#include "pkg/sys/limits.h"

namespace brantix::app {

// The bounds the agent's limits allow: each running call may hold 4 descriptors, 3 tasks (its
// worker, its program and one of the program's children) and, at worst, 17 MiB (its output
// cap); a reserve stays for the collector, logging, metrics, health and gRPC's own threads and
// connections. At most 256 calls run and 1024 wait, at least 1 runs. Connections may use the
// descriptors that running calls do not need.
// `max_calls` and `max_queued`, when given, replace the derived figures.
grpcx::ServerLimits ControlLimits(const sys::Limits& limits,
                                  std::optional<int64_t> max_calls = {},
                                  std::optional<int64_t> max_queued = {});

}  // namespace brantix::app
