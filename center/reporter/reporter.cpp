/*
 * Runs the reporting passes: collector fixes the settings for one pass, then Pass gathers the
 * host's and the domains' facts, encodes them, checks the size and sends the bytes over a pooled
 * connection. The steps run in a fixed order, and the first that fails ends the pass with its name
 * in the outcome. The connection pool and the sequence number belong to the thread that runs
 * passes and have no lock. Settings, placement facts and samples cross threads, each under its own
 * mutex.
 */
#include "center/reporter/reporter.h"

#include <ctime>

#include "absl/strings/str_cat.h"
#include "center/reporter/pyhost.h"
#include "google/protobuf/text_format.h"
#include "pkg/logx/logger.h"
#include "pkg/proto/reporter/report.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/run_id.h"
#include "pkg/sys/utf8.h"

namespace brantix::reporter {
namespace {

using logx::Log;

// "2026-12-15T08:13:14.123Z".
std::string Rfc3339Utc(std::chrono::system_clock::time_point t) {
  // Seconds and milliseconds come from one count, so they cannot disagree: 1000123 ms gives second
  // 1000 and ".123".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

// Single-line mode puts spaces between fields and can leave one at the end, which is cut off here.
std::string OneLine(const ::reporter::AgentReport& report) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  printer.PrintToString(report, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

// The runner must be given and must outlive the reporter, which keeps a reference to it. current_
// copies the settings before next_ moves them away; this rests on current_ being declared first in
// the class. facts_ starts as an empty object, so Facts() has something to return before the first
// pass.
Reporter::Reporter(ctx::Context context, Options options)
    : ctx_(std::move(context)),
      paths_(std::move(options.paths)),
      runner_(*options.runner),
      cache_(std::make_unique<domainsCache>()),
      index_(options.index),
      max_report_bytes_(options.max_report_bytes),
      beat_(std::move(options.heartbeat)),
      on_event_(std::move(options.on_event)),
      current_(options.settings),
      next_(std::move(options.settings)),
      disk_reader_(std::move(options.disks)),
      pool_reader_({.read = std::move(options.pool_read), .max_stuck = 1}),
      facts_(std::make_shared<const PlacementFacts>()) {}

std::shared_ptr<const PlacementFacts> Reporter::Facts() const {
  std::lock_guard lock(facts_mu_);
  return facts_;
}

// Fills a new object before taking the lock, so a slow look at the pool never holds up a caller of
// Facts(). Readers keep the object they already have; it is replaced, not changed.
void Reporter::ObserveFacts() {
  auto facts = std::make_shared<PlacementFacts>();
  facts->pool_path = paths_.image_pool;
  facts->pool = ReadPool(pool_reader_, ctx_.Ctx, paths_.image_pool, kProbeTimeout);
  facts->huge_pages = ReadHugePages(paths_.node_dir);
  if (cpu_model_.empty() && cpu_flags_.empty()) {
    // Neither changes while the host runs; a file that cannot be read is tried again next pass.
    if (absl::Status s = ReadCpuIdentity(paths_.cpuinfo, &cpu_model_, &cpu_flags_); !s.ok()) {
      Log().Expected("cannot read the processor's identity", {logx::Error(s)});
    }
  }
  facts->cpu_model = cpu_model_;
  facts->cpu_flags = cpu_flags_;
  std::lock_guard lock(facts_mu_);
  facts_ = std::move(facts);
}

// During a pass only next_ may change, because the pass reads current_ without the lock. Of
// several calls during one pass, the last wins.
void Reporter::Configure(Settings settings) {
  std::lock_guard lock(settings_mu_);
  if (!in_pass_) current_ = settings;
  next_ = std::move(settings);
}

Reporter::~Reporter() = default;

absl::StatusOr<std::string> Reporter::execCmdWithTimeout(const std::string& cmdName,
                                                         const std::vector<std::string>& args) {
  cmd_client::Output out = runner_.Run(ctx_.Ctx, kProbeTimeout, cmdName, args, "qemu-img");
  // On an error, whatever the program had already written is dropped.
  if (!out.err.ok()) return out.err;
  return std::move(out.bytes);
}

std::shared_ptr<const std::vector<DomainSample>> Reporter::Samples() const {
  std::lock_guard lock(samples_mu_);
  // Before any samples are kept the caller gets an empty list, so it need not check for null.
  if (samples_ == nullptr) return std::make_shared<const std::vector<DomainSample>>();
  return samples_;
}

PassOutcome Reporter::Pass(const std::set<std::string>* changed) {
  PassOutcome outcome;
  // The result goes to Facts() and not into the outcome, so it is renewed even when a later step
  // ends the pass.
  ObserveFacts();
  // Returns a copy of the outcome as it stands, so counts filled in before the failure stay with
  // it, and anything else the caller should see must be set before this is called.
  auto failed = [&](const char* step, const absl::Status& why) {
    outcome.failed_step = step;
    outcome.error = std::string(why.message());
    return outcome;
  };
  const std::string& ip_from = current_.ip;
  const std::string& report_addr = current_.report_addr;
  absl::StatusOr<std::string> ip = ip_from.empty()     ? getLocalIP(paths_.sshd_config)
                                   : ip_from == "auto" ? LocalAddressTowards(report_addr)
                                                       : absl::StatusOr<std::string>(ip_from);
  if (!ip.ok()) {
    Log().Expected(
        "failed to get local ip",
        {logx::Error(ip.status()), ip_from.empty() ? logx::String("path", paths_.sshd_config)
                                                   : logx::String("target", report_addr)});
    return failed("local_ip", ip.status());
  }
  absl::StatusOr<HostMemory> mem = ReadMemory(paths_.meminfo);
  if (!mem.ok()) {
    Log().Error("failed to get physical memory", {logx::Error(mem.status())});
    return failed("memory", mem.status());
  }
  // Taken before the domains are looked at, not at sending, so slow probes do not make the report
  // look newer than its data.
  const auto observed_at = sys::WallNow();
  if (absl::Status s = getVMConfigCache(changed); !s.ok()) {
    // No definitions folder (libvirt not installed yet, or a host without it) is a state the
    // host is in, told once a minute; anything else is a surprise.
    if (s.code() == absl::StatusCode::kNotFound) {
      Log().Expected("failed to get vm config", {logx::Error(s)});
    } else {
      Log().Error("failed to get vm config", {logx::Error(s)});
    }
    return failed("vm_config", s);
  }
  // The flag starts out true, so the first pass that gets this far fills the index.
  if (index_ != nullptr && index_stale_) {
    index_->Take(*cache_);
    index_stale_ = false;
  }
  if (Log().Enabled(logx::Level::kDebug)) {
    Log().Debug("get vm config successful", {logx::Object("domains", cache_->domainMap)});
  }

  // The memory kept for the host itself is not the scheduler's to give.
  const uint64_t reserved = current_.reserved_mem_mib << 20;
  std::vector<std::shared_ptr<const DomainFacts>> facts = ObserveDomains(changed);
  outcome.partial = changed != nullptr;
  outcome.observed = observed_;
  Encoded report =
      EncodeReport({.ip = *ip,
                    .cores = paths_.processors ? *paths_.processors : getPhysicalCPUCores(),
                    .mem_total = mem->total,
                    .mem_available = mem->available > reserved ? mem->available - reserved : 0},
                   facts);
  outcome.reported_by_state = report.reported_by_state;
  outcome.left_out = report.left_out;
  outcome.stale = stale_.load(std::memory_order_relaxed);

  // A report larger than the service takes would be refused whole, every pass: it is not sent.
  const size_t bytes = report.bytes.size();
  // Set before the check, so the outcome shows the size of a report that was held back too. One of
  // exactly the limit is still sent.
  outcome.report_bytes = bytes;
  if (bytes > max_report_bytes_) {
    absl::Status too_large = absl::OutOfRangeError(absl::StrCat(
        "report of ", bytes, " bytes (", report.machines, " domains) is larger than the ",
        max_report_bytes_, " bytes the service takes"));
    Log().Error("report too large, not sent",
                {logx::Error(too_large), logx::Int("bytes", static_cast<int64_t>(bytes)),
                 logx::Int("limit", static_cast<int64_t>(max_report_bytes_))});
    return failed("size", too_large);
  }

  absl::StatusOr<grpc_pool::PooledConn> conn = Connection();
  if (!conn.ok()) {
    Log().Expected("failed to connect grpc server", {logx::Error(conn.status())});
    return failed("connect", conn.status());
  }
  // The connection goes back to the pool as the pass ends, after the call context is released.
  auto [call, cancel] = ctx::WithTimeout(ctx_.Ctx, kReportTimeout);
  // Cancels the call's context on every way out. Locals are destroyed in reverse order, so this
  // must stay declared after `conn` for the cancel to come before the connection's return.
  struct Release {
    ctx::CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  // What lets the service order and de-duplicate the reports of one agent.
  reporter_proto::CallExtras extras;
  // The number goes up before the send and is not taken back on a failure, so the first report is
  // 1, no two attempts of this reporter share a number, and the service may see gaps.
  extras.metadata = {{"brantix-report-seq", std::to_string(++seq_)},
                     {"brantix-collected-at", Rfc3339Utc(observed_at)},
                     {"brantix-run-id", sys::RunId()}};
  absl::StatusOr<::reporter::Response> resp =
      reporter_proto::ReportBytes(conn->channel(), call, report.bytes, &extras);
  if (!resp.ok()) {
    outcome.pushback = extras.pushback;
    Log().Expected("could not report", {logx::Error(resp.status())});
    return failed("report", resp.status());
  }
  // The call itself went through, but the service can still refuse the report in its answer; only
  // code 0 counts as delivered.
  if (resp->code() != 0) {
    Log().Expected("reporter code error",
                   {logx::Int("code", resp->code()), logx::String("msg", resp->message())});
    return failed("code",
                  absl::UnknownError(absl::StrCat("code ", resp->code(), ": ", resp->message())));
  }
  // Parsing the bytes back serves the debug log alone, so the level is asked first. It has to
  // happen before the bytes are moved into the outcome below.
  if (Log().Enabled(logx::Level::kDebug)) {
    ::reporter::AgentReport sent;
    sent.ParseFromString(report.bytes);
    Log().Debug("reporter data successful", {logx::String("report", OneLine(sent))});
  }
  Log().Info("reporter data successful");
  outcome.delivered = true;
  outcome.report = std::make_shared<const std::string>(std::move(report.bytes));
  return outcome;
}

absl::StatusOr<grpc_pool::PooledConn> Reporter::Connection() {
  // Channels wait in the pool before they connect: with TLS, a pool made with other files is
  // replaced, so that changed certificates reach the next connection.
  const std::shared_ptr<tlsx::ClientTls>& tls = current_.tls;
  const std::string& address = current_.report_addr;
  std::shared_ptr<const tlsx::Material> material = tls ? tls->Current() : nullptr;
  // The material is compared by pointer. Because pool_material_ keeps the old one alive, a new one
  // cannot turn up at the same address and be taken for it. Without TLS both are null and only the
  // address decides.
  if (pool_ == nullptr || pool_material_ != material || pool_addr_ != address) {
    grpc_pool::Dial dial;
    if (tls) {
      // The function may be called after this method has returned, so it holds its own copies of
      // the address, the material and the name.
      dial = [address, material, name = tls->server_name()](const grpc::ChannelArguments& args) {
        return tlsx::ClientChannel(address, material.get(), name, args);
      };
    }
    absl::StatusOr<std::unique_ptr<grpc_pool::Pool>> pool =
        grpc_pool::Pool::Create(grpc_pool::NewFactory(address, std::move(dial)), {});
    if (!pool.ok()) return pool.status();
    // The pool and what it was made for change together, and only after Create succeeded. After a
    // failure the old values still differ from the wanted ones, so the next pass tries again.
    pool_ = *std::move(pool);
    pool_material_ = std::move(material);
    pool_addr_ = address;
  }
  return pool_->Get(ctx_.Ctx);
}

// The lock is held only to switch the settings and the flag, not during the pass, so Configure
// does not wait for probes or the network.
PassOutcome Reporter::collector(const std::set<std::string>* changed) {
  {
    std::lock_guard lock(settings_mu_);
    in_pass_ = true;
    // Copied, not moved: next_ must stay whole for the passes after this one.
    current_ = next_;
  }
  auto start = sys::SteadyNow();
  PassOutcome outcome = Pass(changed);
  {
    std::lock_guard lock(settings_mu_);
    in_pass_ = false;
  }
  // The duration comes from the steady clock, so setting the host's time during a pass cannot
  // distort it; the finish is a wall-clock time.
  outcome.duration = sys::SteadyNow() - start;
  outcome.finished = sys::WallNow();
  return outcome;
}

}  // namespace brantix::reporter
