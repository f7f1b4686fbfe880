#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "center/reporter/run_state.h"
#include "center/reporter/vm.h"
#include "reporter.pb.h"

namespace brantix::reporter {

// What a pass found out about the host.
struct HostFacts {
  std::string ip;
  int32_t cores = 0;
  uint64_t mem_total = 0;      // bytes
  uint64_t mem_available = 0;  // bytes
};

// What a pass found out about one domain, in the order it asks: its memory (parsed from the
// definition), then its disk size, MAC addresses and run state. After the first that failed,
// the later ones are not asked (they stay empty).
struct DomainFacts {
  std::string path;  // of the definition
  Domain domain;
  absl::StatusOr<int32_t> mem_gib = 0;
  std::optional<absl::StatusOr<std::string>> disk_size;  // the G figure as a text
  std::optional<absl::StatusOr<std::string>> macs;
  std::optional<absl::StatusOr<std::string>> state;
  // Besides the report: the disk's virtual size in bytes when it was read in-process, libvirt's
  // own state and reason, and when the run-state file was written (zero without one).
  std::optional<uint64_t> disk_bytes;
  RunState run;
  std::chrono::system_clock::time_point status_written{};
  // These are the last good facts of a domain whose probe failed in this pass.
  bool stale = false;
  // The machine of a complete domain as it goes on the wire (EncodeMachine), made once.
  std::string entry;

  // Whether the domain goes into the report: every fact was had.
  bool Complete() const;
  // Why it does not, when it does not: "memory", "disk_size", "macs" or "state".
  std::string_view Missing() const;
};

// The report of a pass, and what it counted.
struct Built {
  ::reporter::AgentReport report;
  std::map<std::string, int> reported_by_state;  // domains in the report, by run state
  std::map<std::string, int> left_out;           // domains left out, by reason (see Missing)
};

// The report for these facts: host totals, the sums of the domains' vCPUs and memory (a domain
// whose memory did not parse counts nowhere; one whose disk, MACs or state is missing still
// counts, but is left out of the machines), one machine per complete domain keyed by UUID (the
// last of the same UUID wins). Texts go on the wire as valid UTF-8. A pure function.
Built BuildReport(const HostFacts& host, const std::vector<DomainFacts>& domains);
Built BuildReport(const HostFacts& host,
                  const std::vector<std::shared_ptr<const DomainFacts>>& domains);

// A complete domain's machine as the report's VirtualMachines field carries it (one map entry,
// tag included).
std::string EncodeMachine(const DomainFacts& f);

// The report of these facts, encoded without building the message: the bytes parse to
// BuildReport's report (machines in the order of the facts, the last of one UUID winning), each
// machine's bytes taken from its facts' `entry` when there is one. With its counts.
struct Encoded {
  std::string bytes;
  int machines = 0;  // entries on the wire (one UUID twice: two)
  std::map<std::string, int> reported_by_state;
  std::map<std::string, int> left_out;
};
Encoded EncodeReport(const HostFacts& host,
                     const std::vector<std::shared_ptr<const DomainFacts>>& domains);

// The text as an unsigned decimal of at most 4294967295, digits only; anything else gives 0.
uint32_t parseUint32(const std::string& text);

// A definition's memory text (KiB) in whole GiB, truncated; text that is not a whole number
// or outside 32 bits of GiB is an error.
absl::StatusOr<int32_t> KibToGib(const std::string& text);

}  // namespace brantix::reporter
