#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "center/reporter/disk_size.h"
#include "pkg/ctx/context.h"

namespace brantix::reporter {

// The file system of a folder: what is free for an unprivileged user, and its size.
struct PoolSpace {
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
};

// Huge pages of one size on one NUMA node.
struct HugePages {
  int32_t node = 0;
  uint64_t size_kib = 0;
  uint64_t total = 0;
  uint64_t free = 0;
  bool operator==(const HugePages&) const = default;
};

// What a scheduler plans with beside the report: the image pool's room, the huge pages, the
// processor. Observed by each pass; nothing of it enters the report.
struct PlacementFacts {
  std::string pool_path;
  absl::StatusOr<PoolSpace> pool = absl::UnavailableError("not looked at yet");
  std::vector<HugePages> huge_pages;
  std::string cpu_model;
  std::vector<std::string> cpu_flags;
};

// A DiskReader read of a folder's file system (statvfs): `which` is "free" or "total".
absl::StatusOr<uint64_t> PoolBytes(const std::string& folder, std::string_view which);

// The file system of `folder` through `reader` (whose reads must be PoolBytes), each query
// bounded by `limit`: a file system that does not answer is left behind, never waited for.
absl::StatusOr<PoolSpace> ReadPool(DiskReader& reader, const ctx::CtxPtr& ctx,
                                   const std::string& folder, std::chrono::milliseconds limit);

// The huge pages under `node_dir` ("/sys/devices/system/node"): for each "nodeN" and each
// "hugepages/hugepages-SIZEkB" in it, nr_hugepages and free_hugepages. By node, then size. A
// host without NUMA nodes or huge pages has none; a count that cannot be read leaves its entry
// out.
std::vector<HugePages> ReadHugePages(const std::string& node_dir);

// The first processor's "model name" and "flags" in `cpuinfo` ("/proc/cpuinfo"). Reads only the
// first processor's lines. Processors that do not name a model (some ARM kernels) leave it empty.
absl::Status ReadCpuIdentity(const std::string& cpuinfo, std::string* model,
                             std::vector<std::string>* flags);

}  // namespace brantix::reporter
