#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "center/reporter/bounded_work.h"
#include "center/reporter/disk_size.h"
#include "center/reporter/host_facts.h"
#include "center/reporter/report.h"
#include "center/reporter/run_state.h"
#include "center/reporter/vm.h"
#include "pkg/cmd_client/cmd_client.h"
#include "pkg/ctx/context.h"
#include "pkg/grpc_pool/grpc_pool.h"
#include "pkg/obs/obs.h"
#include "pkg/tlsx/credentials.h"

namespace brantix::reporter {

inline constexpr std::chrono::seconds kProbeTimeout{5};
inline constexpr std::chrono::seconds kReportTimeout{5};

// The host paths the collector reads, and the processor count it reports; tests give files,
// folders and a count of their own.
struct Paths {
  std::string domain_dir = "/etc/libvirt/qemu/";
  std::string state_dir = "/var/run/libvirt/qemu/";
  std::string sshd_config = "/etc/ssh/sshd_config";
  // Filled with the domain name twice.
  std::string disk_format = "/opt/data/%simg/%s.disk";
  std::string meminfo = "/proc/meminfo";
  // Looked up in PATH.
  std::string qemu_img = "qemu-img";
  // libvirt's domain logs ("NAME.log"): why a domain shut down.
  std::string log_dir = "/var/log/libvirt/qemu/";
  // The proc file system: the QEMU processes' figures.
  std::string proc = "/proc";
  // The images' folder, whose file system's room each pass looks at.
  std::string image_pool = "/opt/data";
  // The NUMA nodes (their huge pages) and the processor's identity.
  std::string node_dir = "/sys/devices/system/node";
  std::string cpuinfo = "/proc/cpuinfo";
  // The host's logical processors (the App gives those this process may run on, counted at its
  // start); none: counted at each pass.
  std::optional<int32_t> processors = {};
};

// What one pass came to: the value the log, the metrics and the health all read.
struct PassOutcome {
  bool delivered = false;  // the report reached the service and was accepted (code 0)
  // When not delivered: the step that failed ("local_ip", "memory", "vm_config", "connect",
  // "report", "code") and its cause.
  std::string failed_step = {};  // also "size": the report was larger than the service takes
  std::string error = {};
  std::map<std::string, int> reported_by_state = {};  // domains in the report, by run state
  std::map<std::string, int> left_out = {};  // domains left out, by reason: "memory", "disk_size",
                                             // "macs", "state"
  int stale = 0;  // domains in the report with the facts of an earlier pass (a probe failed)
  // Whether the pass observed only the domains a change named (the others as last observed).
  bool partial = false;
  int observed = 0;                                // domains the pass observed
  size_t report_bytes = 0;                         // the report's encoded size
  std::shared_ptr<const std::string> report = {};  // the report sent, when delivered
  // When the service answered RESOURCE_EXHAUSTED or UNAVAILABLE asking for a pause before the
  // next try (grpc-retry-pushback-ms).
  std::optional<std::chrono::milliseconds> pushback = {};
  std::chrono::steady_clock::duration duration = {};
  std::chrono::system_clock::time_point finished = {};
  // What started the pass: "interval", or with changes followed "start", "change" or "retry".
  std::string trigger = "interval";
  // How long before the pass started the first change it covers was seen, when it covers one.
  std::optional<std::chrono::steady_clock::duration> change_age = {};
};

// A change on the host the pass saw: a domain defined or undefined after the first whole look,
// or a domain's state or reason changed ("domain_state": `detail` says what it was).
struct DomainEvent {
  std::string kind;
  std::string uuid = {}, name = {}, state = {}, reason = {}, detail = {};
};

// The format `domain`'s definition declares for the disk image at `path`; empty when it names
// no such image or declares none.
std::string DeclaredFormat(const Domain& domain, const std::string& path);

// What the metrics show of one domain, as of the last pass.
struct DomainSample {
  std::string name, uuid;
  RunState run;
  std::chrono::system_clock::time_point status_written{};  // of the run-state file
  uint32_t vcpus = 0;
  uint64_t memory_bytes = 0;
  std::optional<uint64_t> disk_capacity_bytes;
  // What the image takes on its file system, as the pass's own status query of it found (none
  // when the pass did not query it: an image qemu-img sizes).
  std::optional<uint64_t> disk_allocated_bytes;
  bool stale = false;
};

// The largest report sent: gRPC's default limit of what a server takes in one message.
inline constexpr size_t kMaxReportBytes = 4 << 20;

// One inventory of the host and its libvirt domains, reported to the service: a pass first
// observes (host facts, the definition cache, each domain's probes, errors logged as they
// come), then builds the report from those facts (BuildReport), then delivers it over a
// connection of its own pool. The cache and the pool belong to the one thread that runs passes.
// What a pass does with a domain whose observation lacks `missing` ("" when complete; else
// "memory", "disk_size", "macs" or "state"), given whether it has good facts from an earlier pass
// and how many passes in a row they have stood in (`stale`), under keep_stale_passes `keep`.
// Its last good facts stand in, marked stale, for at most `keep` passes after a failed probe, so
// that a hiccup does not look like a deleted VM; never for a memory that cannot be read (the
// definition itself is wrong). Otherwise the incomplete facts go on, and leave the domain out.
struct StaleStep {
  bool stand_in = false;  // report the last good facts, marked stale
  int stale = 0;          // the count from now on
  // What to tell: the domain is kept from its last good pass (the first stale pass), left out
  // past `keep`, or observed again after stale passes.
  bool tell_kept = false, tell_left_out = false, tell_back = false;
};
StaleStep NextStale(std::string_view missing, bool has_good, int stale, int keep);

class Reporter {
 public:
  // What may change while the agent runs (a reload): a pass takes them once, at its start.
  struct Settings {
    std::string report_addr = {};
    // Where the host's address comes from: empty, the SSH server's ListenAddress; "auto", the
    // local address of the route to the report service; else this address.
    std::string ip = {};
    // Reports go over TLS with these credentials, when there are some.
    std::shared_ptr<tlsx::ClientTls> tls = nullptr;
    // Whether DiskSize may read images itself (off: every size comes from qemu-img).
    bool in_process_disks = false;
    // How many passes a domain whose probe failed is reported with its last good facts (0: left
    // out at once).
    int keep_stale_passes = 3;
    // Taken off the host's free memory in the report (MiB).
    uint64_t reserved_mem_mib = 0;
    // Whether each pass keeps the per-domain figures the metrics show (Samples).
    bool samples = false;
  };
  struct Options {
    Paths paths = {};
    cmd_client::Runner* runner = nullptr;  // programs (qemu-img) run through it
    Settings settings = {};
    std::function<void()> heartbeat = nullptr;  // called whenever a pass shows it is alive
    DiskReader::Options disks = {};
    // How the image pool's file system is queried (tests make it hang).
    DiskReader::ReadFn pool_read = PoolBytes;
    DomainIndex* index = nullptr;  // kept up to date with the definitions each pass reads
    size_t max_report_bytes = kMaxReportBytes;  // larger reports are not sent
    // Told of each change as a pass sees it, on the pass's thread.
    std::function<void(const DomainEvent&)> on_event = nullptr;
  };
  // Programs run under `context`, which cuts them short when done.
  Reporter(ctx::Context context, Options options);
  ~Reporter();

  // One pass: inventory, report, log; never fails. With `changed` (the domains a change named,
  // by the name of their files), only those domains are observed again; the others are
  // reported as the last pass observed them.
  PassOutcome collector(const std::set<std::string>* changed = nullptr);

  // The settings the next pass takes. Safe from any thread.
  void Configure(Settings settings);

  // Brings the cache up to date with the definition directory (with `only`, just the
  // definitions of those names).
  absl::Status getVMConfigCache(const std::set<std::string>* only = nullptr);
  const domainsCache& cache() const { return *cache_; }

  // "running" when the domain's run-state file exists, "shutoff" when it does not.
  absl::StatusOr<std::string> getVMState(const std::string& name);
  // The three MAC addresses joined by ",".
  absl::StatusOr<std::string> getVMInterfacesMAC(const Domain& domain);
  // The disk's virtual size in whole GiB, from qemu-img (told the format when it is given).
  absl::StatusOr<std::string> getVDBVirtualSize(const std::string& path,
                                                const std::string& format = "");
  // The size of the domain's disk image at `path`: read in-process when the definition declares
  // it qcow2 or raw (and the settings allow it), else from qemu-img told the declared format,
  // else from qemu-img as it finds it.
  absl::StatusOr<std::string> DiskSize(const Domain& domain, const std::string& path);
  // The size given an in-process read of the image (`bytes`): its whole GiB, or when the read
  // found no qcow2 qemu would open, qemu-img's answer for `format`.
  absl::StatusOr<std::string> SizeOf(const std::string& path, const std::string& format,
                                     absl::StatusOr<uint64_t> bytes);

  // Collector-side runner: the process context and 5 s; the output as text or the error.
  absl::StatusOr<std::string> execCmdWithTimeout(const std::string& cmdName,
                                                 const std::vector<std::string>& args);

  // The facts of every cached domain, in the order of their paths (logging each failure): those
  // of `only` (by file name) and those not seen before observed, the others as last observed.
  std::vector<std::shared_ptr<const DomainFacts>> ObserveDomains(
      const std::set<std::string>* only = nullptr);

  // Reads left behind, stuck in the kernel: disk images, the image pool's file system and the
  // definitions' folder.
  int stuck_disk_reads() const {
    return disk_reader_.stuck() + pool_reader_.stuck() + definition_reads_.stuck();
  }
  // The host's facts as the last pass observed them; never null.
  std::shared_ptr<const PlacementFacts> Facts() const;
  // Domains the last pass reported with earlier facts.
  int stale_domains() const { return stale_.load(std::memory_order_relaxed); }
  // The per-domain figures of the last pass (with Settings::samples); never null.
  std::shared_ptr<const std::vector<DomainSample>> Samples() const;

 private:
  // What the reporter keeps of a domain from pass to pass: its last facts, and what they were
  // made from (the definition as parsed, the disk image's and the run-state file's status), so
  // that a domain where none of it changed costs a few status queries and nothing else.
  struct Kept {
    bool observed = false;
    std::shared_ptr<const DomainFacts> last;  // as last observed (or kept)
    std::shared_ptr<const DomainFacts> good;  // the last complete observation
    int stale = 0;                            // passes in a row `good` stood in for a failed probe
    timespec definition{};  // the definition's modification time the paths were made for
    std::string name;       // and its domain name
    std::string file;       // the definition's file name without ".xml"
    std::string disk_path, state_file, format;  // the image, its declared format, the run state
    FileStamp disk_stamp;  // of the image when its size was last read in-process
    uint64_t disk_bytes = 0;
    std::optional<RunState> run;  // libvirt's state as last read
    struct stat status {};        // of the run-state file it was read from
    bool have_status = false;
    std::string odd;  // the last run-state oddity logged
  };
  PassOutcome Pass(const std::set<std::string>* changed);
  // Makes `k`'s paths for the definition `d` at `path` when they are not made for it yet.
  void Prepare(const std::string& path, const Domain& d, const timespec& parsed, Kept& k);
  // One domain's facts, its disk size from `prefetched` when the image was read in-process.
  DomainFacts Observe(const std::string& path, const Domain& d, Kept& k,
                      const absl::StatusOr<uint64_t>* prefetched);
  // The run state of `d`, read again only when its run-state file changed (`changed` then
  // set); logs a change of libvirt's state or reason.
  absl::StatusOr<std::string> RunStateOf(const Domain& d, Kept& k, bool* changed);
  // A connection to the report service for this pass.
  absl::StatusOr<grpc_pool::PooledConn> Connection();
  void Beat() {
    if (beat_) beat_();
  }
  void Tell(const DomainEvent& e) {
    if (on_event_) on_event_(e);
  }

  ctx::Context ctx_;
  const Paths paths_;
  cmd_client::Runner& runner_;
  std::unique_ptr<domainsCache> cache_;
  DomainIndex* const index_;
  const size_t max_report_bytes_;
  bool index_stale_ = true;  // the definitions changed since options_.index last took them
  const std::function<void()> beat_;
  const std::function<void(const DomainEvent&)> on_event_;
  bool baseline_ = false;  // the definitions of a whole look are known
  // The settings of the pass in progress (or of the next, between passes): touched by Configure
  // only between passes, read by the pass's own thread without the lock.
  Settings current_;
  std::mutex settings_mu_;
  Settings next_;         // guarded by settings_mu_
  bool in_pass_ = false;  // guarded by settings_mu_
  DiskReader disk_reader_;
  DiskReader pool_reader_;        // the image pool's file system
  BoundedWork definition_reads_;  // the definitions' folder
  // Observes the host's facts (each pass, before anything that may fail).
  void ObserveFacts();
  std::string cpu_model_;  // read once, at the first pass that could
  std::vector<std::string> cpu_flags_;
  mutable std::mutex facts_mu_;
  std::shared_ptr<const PlacementFacts> facts_;  // guarded by facts_mu_
  // The pool reports go over, made for this address and (with TLS) these files.
  std::unique_ptr<grpc_pool::Pool> pool_;
  std::shared_ptr<const tlsx::Material> pool_material_;
  std::string pool_addr_;
  std::map<std::string, Kept> kept_;  // by definition path; the pass's thread only
  std::atomic<int> stale_{0};
  int observed_ = 0;  // domains the last ObserveDomains observed
  uint64_t seq_ = 0;  // reports sent in this run
  mutable std::mutex samples_mu_;
  std::shared_ptr<const std::vector<DomainSample>> samples_;  // guarded by samples_mu_
};

}  // namespace brantix::reporter
