#pragma once

#include <cstdint>
#include <optional>

#include "config/config.h"
#include "pkg/grpcx/grpcx.h"
#include "pkg/sys/limits.h"

namespace brantix::app {

// The processors gRPC is told the host has: it sizes its thread pools by that count (its
// executor up to twice as many threads, its event engine and its completion-queue threads as
// many or half as many), while the agent's calls run on the agent's own workers. The host's count,
// at most kMaxGrpcProcessors, so the library's threads are the same on 4 processors as on 256.
inline constexpr unsigned kMaxGrpcProcessors = 4;
unsigned GrpcProcessors();

// Tasks that may still start after the agent has read its limits and are not calls': gRPC's
// pools at `grpc_processors` (grown to their bounds), the metrics endpoint's workers when there
// is one, and the agent's own threads (main, log, listener, folder watch, collector, health,
// notifier, stuck disk reads).
uint64_t ReservedTasks(unsigned grpc_processors, bool metrics);

// The call bounds a configuration gives ([Grpc] max_calls, max_queued, max_power_calls,
// max_power_queued); absent ones are derived.
struct CallBounds {
  std::optional<int64_t> max_calls = {}, max_queued = {};
  std::optional<int64_t> max_power_calls = {}, max_power_queued = {};
};
CallBounds CallBoundsOf(const config::GrpcSection& grpc);

// The bounds the agent's limits allow: each running call may hold 4 descriptors, 3 tasks (its
// worker, its program and one of the program's children) and, at worst, 17 MiB (its output
// cap); `reserved_tasks` stay for what is not a call (see ReservedTasks), and descriptors for the
// collector, logging, metrics, health and gRPC's connections. At most 256 calls run and 1024
// wait in each lane, at least 1 runs. The calls the limits allow are shared by the two lanes,
// half each; given figures replace the derived ones: `max_calls` and `max_queued` the script
// lane's, and the power lane's too unless `max_power_calls` and `max_power_queued` are given.
// Connections may use the descriptors that running calls do not need.
grpcx::ServerLimits ControlLimits(const sys::Limits& limits, uint64_t reserved_tasks,
                                  const CallBounds& given = {});

}  // namespace brantix::app
