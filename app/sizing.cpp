#include "app/sizing.h"

#include <algorithm>

namespace brantix::app {

grpcx::ServerLimits ControlLimits(const sys::Limits& l, std::optional<int64_t> max_calls,
                                  std::optional<int64_t> max_queued) {
  constexpr uint64_t kMaxRunning = 256, kMaxQueued = 1024;
  constexpr uint64_t kDescriptorsPerCall = 4, kTasksPerCall = 3, kMemoryPerCall = 17 << 20;
  // For what is not a call: listeners, gRPC's own threads and wake-ups, log, metrics, the
  // report channels and some connections.
  constexpr uint64_t kReservedDescriptors = 256, kReservedTasks = 64;
  uint64_t calls = kMaxRunning;
  auto budget = [](uint64_t have, uint64_t reserved, uint64_t each) {
    return have > reserved ? (have - reserved) / each : 0;
  };
  calls = std::min(calls, budget(l.descriptors, kReservedDescriptors, kDescriptorsPerCall));
  if (l.tasks) calls = std::min(calls, budget(*l.tasks, kReservedTasks, kTasksPerCall));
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
