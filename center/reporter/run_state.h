#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace brantix::reporter {

// What libvirt says of a domain's run: its state and the reason for it, and the QEMU process.
// From the run-state file when there is one (libvirt writes `<domstatus state='paused'
// reason='ioerror' pid='4242'>` at its head), "shutoff" when there is none (the reason then
// from the domain's log, when it says).
struct RunState {
  std::string state;   // libvirt's word: running, paused, shutoff, crashed, ...
  std::string reason;  // libvirt's word for why; empty when not known
  int64_t pid = 0;     // the QEMU process; 0 when not known
  bool operator==(const RunState&) const = default;
};

// How much of a run-state file is read: its head, where the domstatus element is (the file
// itself can be large).
inline constexpr size_t kStatusHead = 4096;
// How much of the end of a domain's log is searched for why it shut down.
inline constexpr size_t kLogTail = 16384;

// The state, reason and pid of the first domstatus element of `head`. An error saying what is
// wrong when the element is not there whole or names a state libvirt does not have.
absl::StatusOr<RunState> ParseStatusHead(std::string_view head);

// The reason of the last "shutting down, reason=WORD" line of `tail` (the end of a libvirt domain
// log); empty when there is none.
std::string ShutdownReason(std::string_view tail);

// Reads at most `max` bytes at `offset` of the regular file at `path` (its end when `from_end`),
// without blocking on a FIFO or device put in its place. With the file's status.
struct Head {
  std::string bytes;
  struct stat st {};
};
absl::StatusOr<Head> ReadPart(const std::string& path, size_t max, bool from_end);

// What the system says of a QEMU process: its CPU time and resident memory.
struct ProcessFigures {
  double cpu_seconds = 0;
  uint64_t rss_bytes = 0;
};

// When the system booted, from `proc`/stat (`proc` is the proc file system's root, "/proc").
std::optional<std::chrono::system_clock::time_point> BootTime(const std::string& proc);

// The figures of process `pid` from `proc`/PID/stat, only when it is the process that
// `status_written` belongs to: a process that started after that time is another one that took
// the pid over (the QEMU process always starts before libvirt writes its run-state file).
std::optional<ProcessFigures> QemuProcess(const std::string& proc, int64_t pid,
                                          std::chrono::system_clock::time_point status_written,
                                          std::chrono::system_clock::time_point boot);

}  // namespace brantix::reporter
