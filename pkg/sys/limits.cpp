/*
 * Works out how many descriptors, tasks and bytes of memory the process may use, from its resource
 * limits and its cgroup files. ReadLimits starts from the resource limits, then takes the cgroup
 * list line by line, v2 and v1 alike, and each line can only lower the task and memory bounds. An
 * absent value means no known bound, so a missing or unreadable cgroup file is passed over without
 * an error.
 */
#include "pkg/sys/limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

namespace brantix::sys {
namespace {

// The number in a cgroup file ("max" or anything else: none).
std::optional<uint64_t> ReadNumber(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  uint64_t v = 0;
  if (!absl::SimpleAtoi(absl::StripAsciiWhitespace(text), &v)) return std::nullopt;
  return v;
}

// An absent side yields to the other, so the result is absent only when both are.
std::optional<uint64_t> Least(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The least value of `file` in the folder of the cgroup and in each of its ancestors.
std::optional<uint64_t> LeastAlong(const std::string& mount, const std::string& path,
                                   const std::string& file) {
  std::optional<uint64_t> least;
  std::string dir = path;
  for (;;) {
    least = Least(least, ReadNumber(mount + dir + (dir == "/" ? "" : "/") + file));
    if (dir == "/" || dir.empty()) break;
    size_t slash = dir.rfind('/');
    // Cutting at the last slash climbs one level: "/a/b" becomes "/a", then "/", which is read as
    // well before the loop ends.
    dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
  }
  return least;
}

}  // namespace

Limits ReadLimits(const std::string& cgroup_root, const std::string& self_cgroup) {
  Limits l;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) l.descriptors = rl.rlim_cur;
  if (getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) l.tasks = rl.rlim_cur;

  // "ID:CONTROLLERS:PATH" per line; "0::PATH" is the unified hierarchy.
  std::ifstream in(self_cgroup);
  for (std::string line; std::getline(in, line);) {
    // At most two cuts, so a colon inside the path stays part of it.
    std::vector<std::string> parts = absl::StrSplit(line, absl::MaxSplits(':', 2));
    if (parts.size() != 3 || parts[2].empty() || parts[2][0] != '/') continue;
    const std::string& path = parts[2];
    std::vector<std::string> controllers = absl::StrSplit(parts[1], ',');
    auto has = [&](const char* c) {
      return std::find(controllers.begin(), controllers.end(), c) != controllers.end();
    };
    std::optional<uint64_t> pids_max, pids_now, memory;
    if (parts[0] == "0" && parts[1].empty()) {
      pids_max = LeastAlong(cgroup_root, path, "pids.max");
      pids_now = ReadNumber(cgroup_root + path + "/pids.current");
      memory = LeastAlong(cgroup_root, path, "memory.max");
    } else if (has("pids")) {
      // In v1 the controller has a tree of its own under the root, and the path counts from there.
      pids_max = LeastAlong(cgroup_root + "/pids", path, "pids.max");
      pids_now = ReadNumber(cgroup_root + "/pids" + path + "/pids.current");
    } else if (has("memory")) {
      // cgroup v1 writes a huge number for "no limit".
      memory = LeastAlong(cgroup_root + "/memory", path, "memory.limit_in_bytes");
      if (memory && *memory >= (uint64_t{1} << 60)) memory.reset();
    }
    if (pids_max) {
      uint64_t used = pids_now.value_or(0);
      // A count at or above the limit leaves 0, where the unsigned subtraction would wrap; a limit
      // of 300 with 12 in use leaves 288.
      l.tasks = Least(l.tasks, *pids_max > used ? *pids_max - used : 0);
    }
    l.memory = Least(l.memory, memory);
  }
  return l;
}

}  // namespace brantix::sys
