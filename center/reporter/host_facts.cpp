/*
 * Gathers placement facts from the kernel: the room on a folder's file system, the huge pages of
 * each NUMA node, and the first processor's model and flags. Nothing is kept between calls, so the
 * functions can be called in any order and each call looks again. The statvfs query goes through a
 * DiskReader that calls PoolBytes and bounds the wait, while sysfs and procfs are read directly.
 * Pool and processor failures come back as a status, whereas unreadable huge-page counts only
 * shorten the list.
 */
#include "center/reporter/host_facts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/utf8.h"

namespace brantix::reporter {
namespace {

// The names in `dir` that start with `prefix`, with what follows the prefix (and precedes
// `suffix`) as a number.
std::vector<std::pair<uint64_t, std::string>> Numbered(const std::string& dir,
                                                       std::string_view prefix,
                                                       std::string_view suffix) {
  std::vector<std::pair<uint64_t, std::string>> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    absl::string_view name = e->d_name;
    // Both calls shorten `name` in place, so "hugepages-2048kB" becomes "2048" while e->d_name
    // keeps the whole name for the result. An empty suffix matches every name.
    if (!absl::ConsumePrefix(&name, absl::string_view(prefix.data(), prefix.size())) ||
        !absl::ConsumeSuffix(&name, absl::string_view(suffix.data(), suffix.size()))) {
      continue;
    }
    uint64_t n = 0;
    if (!name.empty() && absl::SimpleAtoi(name, &n)) {
      out.emplace_back(n, e->d_name);
    }
  }
  closedir(d);
  // readdir gives no order. Sorting on the number puts node2 before node10, which sorting by name
  // would reverse.
  std::sort(out.begin(), out.end());
  return out;
}

// A count from a small sysfs file ("512\n").
std::optional<uint64_t> ReadCount(const std::string& path) {
  sys::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  char buf[32];
  ssize_t n = read(fd.get(), buf, sizeof buf - 1);
  // One read is enough: 31 bytes hold the 20 digits of the largest 64-bit count and its newline.
  // An empty file and a failed read both count as no value.
  if (n <= 0) return std::nullopt;
  uint64_t v = 0;
  if (!absl::SimpleAtoi(absl::StripAsciiWhitespace(absl::string_view(buf, n)), &v)) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

absl::StatusOr<uint64_t> PoolBytes(const std::string& folder, std::string_view which) {
  struct statvfs fs {};
  if (statvfs(folder.c_str(), &fs) != 0) return sys::PathError("statvfs", folder, errno);
  // f_bavail leaves out the blocks reserved for root, which f_bfree would include. Any `which`
  // other than "free" gives the total.
  const uint64_t blocks = which == "free" ? fs.f_bavail : fs.f_blocks;
  // statvfs counts blocks in units of f_frsize, not f_bsize: 1000 blocks of 4096 bytes are 4096000
  // bytes.
  return blocks * static_cast<uint64_t>(fs.f_frsize);
}

absl::StatusOr<PoolSpace> ReadPool(DiskReader& reader, const ctx::CtxPtr& ctx,
                                   const std::string& folder, std::chrono::milliseconds limit) {
  // The `format` field carries PoolBytes' `which`. The order of the two requests matters, as
  // got[0] is taken as free and got[1] as total below.
  std::vector<absl::StatusOr<uint64_t>> got = reader.ReadAll(
      ctx, {{.path = folder, .format = "free"}, {.path = folder, .format = "total"}}, limit);
  for (const absl::StatusOr<uint64_t>& g : got) {
    // One failed query fails the whole answer, so a caller gets both numbers or neither.
    if (!g.ok()) return g.status();
  }
  return PoolSpace{.free_bytes = *got[0], .total_bytes = *got[1]};
}

std::vector<HugePages> ReadHugePages(const std::string& node_dir) {
  std::vector<HugePages> out;
  for (const auto& [node, node_name] : Numbered(node_dir, "node", "")) {
    const std::string pages_dir = absl::StrCat(node_dir, "/", node_name, "/hugepages");
    // A node without a hugepages folder yields an empty list here, so it adds no entries.
    for (const auto& [kib, size_name] : Numbered(pages_dir, "hugepages-", "kB")) {
      const std::string dir = absl::StrCat(pages_dir, "/", size_name, "/");
      std::optional<uint64_t> total = ReadCount(dir + "nr_hugepages");
      std::optional<uint64_t> free = ReadCount(dir + "free_hugepages");
      // An entry needs both counts, and a node number that fits the 32-bit field. A count of zero
      // is still a value and keeps its entry.
      if (!total || !free || node > INT32_MAX) continue;
      out.push_back(
          {.node = static_cast<int32_t>(node), .size_kib = kib, .total = *total, .free = *free});
    }
  }
  return out;
}

absl::Status ReadCpuIdentity(const std::string& cpuinfo, std::string* model,
                             std::vector<std::string>* flags) {
  // The first processor's lines end at the first empty line; the kernel makes the file as it is
  // read, so reading only that far costs only that processor's lines.
  sys::Fd fd(open(cpuinfo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return sys::PathError("open", cpuinfo, errno);
  std::string text;
  char buf[4096];
  // The search covers all the text so far, so an empty line split between two reads is found. The
  // 64 KiB bound ends the loop for a file that has no empty line.
  while (text.find("\n\n") == std::string::npos && text.size() < (64 << 10)) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::PathError("read", cpuinfo, errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // Without an empty line, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find("\n\n"));
  // Cleared only once reading has succeeded: after an error the caller's old values are still
  // there.
  model->clear();
  flags->clear();
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    // Splitting at the first colon only keeps later colons in the value. A line without a colon
    // gets an empty value.
    std::pair<absl::string_view, absl::string_view> kv =
        absl::StrSplit(line, absl::MaxSplits(':', 1));
    absl::string_view key = absl::StripAsciiWhitespace(kv.first);
    absl::string_view value = absl::StripAsciiWhitespace(kv.second);
    if (key == "model name" && model->empty()) {
      *model = sys::ToValidUtf8(sys::Clip(std::string(value), 256));
    } else if ((key == "flags" || key == "Features") && flags->empty()) {
      for (absl::string_view f : absl::StrSplit(value, ' ', absl::SkipEmpty())) {
        flags->push_back(sys::ToValidUtf8(sys::Clip(std::string(f), 64)));
      }
    }
  }
  return absl::OkStatus();
}

}  // namespace brantix::reporter
