#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brantix::sys {

// The limits this process really runs under, as read at start.
struct Limits {
  uint64_t descriptors = 0;        // the soft RLIMIT_NOFILE
  std::optional<uint64_t> tasks;   // tasks it may still start: its cgroup's pids.max (the least
                                   // along the path to the root) less pids.current, or
                                   // RLIMIT_NPROC when lower; none when nothing bounds them
  std::optional<uint64_t> memory;  // its cgroup's memory limit (the least along the path), bytes
};

// Reads the limits of this process; `cgroup_root` is where the cgroup file systems are mounted
// (tests give a folder of their own).
Limits ReadLimits(const std::string& cgroup_root = "/sys/fs/cgroup",
                  const std::string& self_cgroup = "/proc/self/cgroup");

}  // namespace brantix::sys
