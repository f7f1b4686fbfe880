#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/status/statusor.h"

namespace brantix::reporter {

// The most of the SSH server's configuration that is read.
inline constexpr size_t kMaxSshdConfigSize = 1 << 20;

// The address the SSH server is configured to listen on: the second word of the first line that,
// trimmed, begins with "ListenAddress" and has two words or more. Lines of 65,536 bytes or more,
// a file that is not a regular one, and reading past kMaxSshdConfigSize stop with an error.
absl::StatusOr<std::string> getLocalIP(const std::string& sshd_config = "/etc/ssh/sshd_config");

// The local address of the route to `target` ("host:port", an IPv6 host in brackets): the
// address a connection to it goes out from. Nothing is sent.
absl::StatusOr<std::string> LocalAddressTowards(const std::string& target);

// Logical processors this process may run on, counted now (the agent counts them once, at its
// start: Paths::processors).
int32_t getPhysicalCPUCores();

// Total and available memory in bytes from a meminfo file. Where the kernel gives no
// "MemAvailable", the estimate is MemFree + Buffers + Cached + SReclaimable.
struct HostMemory {
  uint64_t total = 0;
  uint64_t available = 0;
};
absl::StatusOr<HostMemory> ReadMemory(const std::string& meminfo = "/proc/meminfo");

}  // namespace brantix::reporter
