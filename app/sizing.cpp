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

grpcx::ServerLimits ControlLimits(const sys::Limits& l, uint64_t reserved_tasks,
                                  std::optional<int64_t> max_calls,
                                  std::optional<int64_t> max_queued) {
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
  calls = std::max<uint64_t>(calls, 1);
  if (max_calls) calls = static_cast<uint64_t>(*max_calls);
  grpcx::ServerLimits limits;
  limits.calls = {.max_running = static_cast<int>(calls),
                  .max_queued = static_cast<int>(max_queued.value_or(kMaxQueued))};
  // Connections stop short of the descriptors that running calls and the reserve need.
  uint64_t kept = calls * kDescriptorsPerCall + kReservedDescriptors / 4;
  limits.keep_descriptors_from =
      l.descriptors > kept + 16
          ? static_cast<int>(std::min<uint64_t>(l.descriptors - kept, 1 << 30))
          : 0;
  return limits;
}

}  // namespace brantix::app
