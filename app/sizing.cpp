#include "app/sizing.h"

#include <unistd.h>

#include <algorithm>

#include "pkg/metrics/metrics.h"

namespace brantix::app {

unsigned GrpcProcessors() {
  long host = sysconf(_SC_NPROCESSORS_CONF);
  return static_cast<unsigned>(std::clamp<long>(host, 1, kMaxGrpcProcessors));
}

uint64_t ReservedTasks(unsigned grpc_processors, bool metrics) {
  const uint64_t n = grpc_processors;
  // gRPC 1.51: the default and the resolver executors (2n each), the event engine's pool (n,
  // grown by as many again under load), the completion-queue threads (n/2, 2 to 16), and its
  // timer threads.
  const uint64_t grpc = 2 * n + 2 * n + 2 * n + std::clamp<uint64_t>(n / 2, 2, 16) + 4;
  constexpr uint64_t kOwn = 16;
  return grpc + kOwn + (metrics ? metrics::Endpoint::kWorkers : 0);
}

CallBounds CallBoundsOf(const config::GrpcSection& grpc) {
  return {.max_calls = grpc.MaxCalls,
          .max_queued = grpc.MaxQueued,
          .max_power_calls = grpc.MaxPowerCalls,
          .max_power_queued = grpc.MaxPowerQueued};
}

grpcx::ServerLimits ControlLimits(const sys::Limits& l, uint64_t reserved_tasks,
                                  const CallBounds& given) {
  constexpr uint64_t kMaxRunning = 256, kMaxQueued = 1024;
  constexpr uint64_t kDescriptorsPerCall = 4, kTasksPerCall = 3, kMemoryPerCall = 17 << 20;
  // For what is not a call: listeners, log, metrics, the report channels and some connections.
  constexpr uint64_t kReservedDescriptors = 256;
  uint64_t calls = kMaxRunning;
  auto budget = [](uint64_t have, uint64_t reserved, uint64_t each) {
    return have > reserved ? (have - reserved) / each : 0;
  };
  calls = std::min(calls, budget(l.descriptors, kReservedDescriptors, kDescriptorsPerCall));
  if (l.tasks) calls = std::min(calls, budget(*l.tasks, reserved_tasks, kTasksPerCall));
  if (l.memory) calls = std::min(calls, budget(*l.memory, 0, kMemoryPerCall));
  const uint64_t power_share = std::max<uint64_t>(calls / 2, 1);
  const uint64_t script_share = std::max<uint64_t>(calls - calls / 2, 1);
  const uint64_t script = given.max_calls ? static_cast<uint64_t>(*given.max_calls) : script_share;
  const uint64_t power = given.max_power_calls ? static_cast<uint64_t>(*given.max_power_calls)
                         : given.max_calls     ? script
                                               : power_share;
  const int64_t queued = given.max_queued.value_or(kMaxQueued);
  grpcx::ServerLimits limits;
  limits.calls = {.max_running = static_cast<int>(script), .max_queued = static_cast<int>(queued)};
  limits.power = {.max_running = static_cast<int>(power),
                  .max_queued = static_cast<int>(given.max_power_queued.value_or(queued))};
  calls = script + power;
  // Connections stop short of the descriptors that running calls and the reserve need.
  uint64_t kept = calls * kDescriptorsPerCall + kReservedDescriptors / 4;
  limits.keep_descriptors_from =
      l.descriptors > kept + 16
          ? static_cast<int>(std::min<uint64_t>(l.descriptors - kept, 1 << 30))
          : 0;
  return limits;
}

}  // namespace brantix::app
