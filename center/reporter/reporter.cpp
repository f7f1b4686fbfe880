#include "center/reporter/reporter.h"

#include <ctime>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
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

// A size in whole GiB that the report's 32-bit field cannot hold is an error: the domain is left
// out rather than reported with a wrong size. Other texts pass as they are.
absl::StatusOr<std::string> InReportRange(absl::StatusOr<std::string> size) {
  if (!size.ok() || size->empty() || size->size() <= 9) return size;
  for (char c : *size) {
    if (c < '0' || c > '9') return size;
  }
  if (size->size() > 10 || *size > "4294967295") {
    return absl::OutOfRangeError(absl::StrCat("disk size ", sys::Clip(*size, 64),
                                              " GiB is more than the report can carry "
                                              "(4294967295 GiB)"));
  }
  return size;
}

// "2026-12-15T08:13:14.123Z".
std::string Rfc3339Utc(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

std::string OneLine(const ::reporter::AgentReport& report) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  printer.PrintToString(report, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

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

void Reporter::Configure(Settings settings) {
  std::lock_guard lock(settings_mu_);
  if (!in_pass_) current_ = settings;
  next_ = std::move(settings);
}

Reporter::~Reporter() = default;

absl::StatusOr<std::string> Reporter::execCmdWithTimeout(const std::string& cmdName,
                                                         const std::vector<std::string>& args) {
  cmd_client::Output out = runner_.Run(ctx_.Ctx, kProbeTimeout, cmdName, args, "qemu-img");
  if (!out.err.ok()) return out.err;
  return std::move(out.bytes);
}

void Reporter::Prepare(const std::string& path, const Domain& d, const timespec& parsed, Kept& k) {
  if (!k.file.empty() && k.name == d.Name && k.definition.tv_sec == parsed.tv_sec &&
      k.definition.tv_nsec == parsed.tv_nsec) {
    return;
  }
  k.definition = parsed;
  k.name = d.Name;
  std::string_view file = path;
  file = file.substr(file.rfind('/') + 1);
  if (file.size() >= 4) file.remove_suffix(4);  // ".xml"
  k.file = std::string(file);
  k.disk_path = absl::StrReplaceAll(paths_.disk_format, {{"%s", d.Name}});
  k.state_file = absl::StrFormat("%s/%s.xml", paths_.state_dir, d.Name);
  k.format = DeclaredFormat(d, k.disk_path);
  // What was read of another definition's image does not count for this one.
  k.disk_stamp = {};
}

DomainFacts Reporter::Observe(const std::string& path, const Domain& d, Kept& k,
                              const absl::StatusOr<uint64_t>* prefetched) {
  DomainFacts f;
  f.path = path;
  f.domain = d;
  auto failed = [&](const char* msg, const absl::Status& err, logx::Field extra) {
    Log().Error(msg, {logx::Error(err), extra, logx::String("domain", d.Name),
                      logx::String("filePath", path)});
  };
  f.mem_gib = KibToGib(d.CurrentMemory);
  if (!f.mem_gib.ok()) {
    failed("failed to parse memory", f.mem_gib.status(), logx::String("memory", d.CurrentMemory));
    return f;
  }
  // The probes in order; after the first that fails, the others are not asked.
  if (prefetched != nullptr) {
    if (prefetched->ok()) f.disk_bytes = **prefetched;
    f.disk_size = InReportRange(SizeOf(k.disk_path, k.format, *prefetched));
  } else {
    f.disk_size = InReportRange(DiskSize(d, k.disk_path));
  }
  Beat();
  if (!f.disk_size->ok()) {
    failed("failed to get virtual size", f.disk_size->status(), logx::String("path", k.disk_path));
    return f;
  }
  f.macs = getVMInterfacesMAC(d);
  if (!f.macs->ok()) {
    failed("failed to get macs", f.macs->status(), logx::String("domain", d.Name));
    return f;
  }
  bool changed = false;
  f.state = RunStateOf(d, k, &changed);
  if (!f.state->ok()) {
    Log().Error("failed to get vm state",
                {logx::Error(f.state->status()), logx::String("domain", d.Name),
                 logx::String("filePath", path)});
    return f;
  }
  f.run = *k.run;
  if (k.have_status) {
    f.status_written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(k.status.st_mtim.tv_sec) +
            std::chrono::nanoseconds(k.status.st_mtim.tv_nsec)));
  }
  return f;
}

StaleStep NextStale(std::string_view missing, bool has_good, int stale, int keep) {
  if (missing.empty()) return {.stale = 0, .tell_back = stale > 0};
  if (missing == "memory" || !has_good || keep <= 0) return {.stale = stale};
  if (stale < keep) return {.stand_in = true, .stale = stale + 1, .tell_kept = stale == 0};
  if (stale == keep) return {.stale = stale + 1, .tell_left_out = true};
  return {.stale = stale};
}

std::vector<std::shared_ptr<const DomainFacts>> Reporter::ObserveDomains(
    const std::set<std::string>* only) {
  std::vector<std::shared_ptr<const DomainFacts>> all;
  all.reserve(cache_->domainMap.size());
  // Each domain with what is kept of it, its paths made for its definition.
  std::vector<Kept*> kept;
  kept.reserve(cache_->domainMap.size());
  // The definitions, what is kept of them and their times are maps ordered by path: walked
  // alongside, a domain costs no lookup.
  auto kit = kept_.begin();
  auto mit = cache_->modTime.cbegin();
  for (const auto& [path, d] : cache_->domainMap) {
    while (kit != kept_.end() && kit->first < path) ++kit;
    if (kit == kept_.end() || kit->first != path) kit = kept_.try_emplace(kit, path);
    while (mit != cache_->modTime.cend() && mit->first < path) ++mit;
    const timespec parsed =
        mit != cache_->modTime.cend() && mit->first == path ? mit->second : timespec{};
    Prepare(path, d, parsed, kit->second);
    kept.push_back(&kit->second);
  }
  // Whether a domain is observed in this pass: always in a full pass; in a pass for changes,
  // when a change named its file or it was never observed.
  auto wanted = [&](const Kept& k) {
    return only == nullptr || !k.observed || only->count(k.file) > 0;
  };
  // The images read in-process, all in one go before the probes (one hand-over to the reader).
  std::vector<absl::StatusOr<uint64_t>> sizes;
  std::vector<FileStamp> stamps;
  std::vector<int> read_of(kept.size(), -1);  // the index of each domain's read, if any
  if (current_.in_process_disks) {
    std::vector<DiskRead> reads;
    size_t i = 0;
    for (const auto& [path, d] : cache_->domainMap) {
      Kept& k = *kept[i];
      if (wanted(k) && ReadsInProcess(k.format) && KibToGib(d.CurrentMemory).ok()) {
        read_of[i] = static_cast<int>(reads.size());
        reads.push_back({k.disk_path, k.format, k.disk_stamp, k.disk_bytes});
      }
      ++i;
    }
    sizes = disk_reader_.ReadAll(ctx_.Ctx, reads, kProbeTimeout, &stamps);
  }
  const int keep = current_.keep_stale_passes;
  int stale = 0;
  observed_ = 0;
  auto samples = current_.samples ? std::make_shared<std::vector<DomainSample>>() : nullptr;
  size_t i = 0;
  for (const auto& [path, d] : cache_->domainMap) {
    Kept& k = *kept[i];
    const int r = read_of[i++];
    if (!wanted(k)) {
      stale += k.last->stale;
      all.push_back(k.last);
      continue;
    }
    k.observed = true;
    ++observed_;
    const absl::StatusOr<uint64_t>* prefetched = r >= 0 ? &sizes[r] : nullptr;
    // Nothing it was made from changed: the last facts stand (a few status queries, no read,
    // no parse, no allocation).
    if (prefetched != nullptr && prefetched->ok() && k.last && !k.last->stale &&
        k.last->Complete() && stamps[r].valid && stamps[r] == k.disk_stamp) {
      bool changed = true;
      absl::StatusOr<std::string> state = RunStateOf(d, k, &changed);
      if (state.ok() && !changed && *state == **k.last->state) {
        all.push_back(k.last);
        continue;
      }
    }
    auto f = std::make_shared<DomainFacts>(Observe(path, d, k, prefetched));
    if (f->Complete()) f->entry = EncodeMachine(*f);
    if (r >= 0) {
      k.disk_stamp = stamps[r];
      if (sizes[r].ok()) k.disk_bytes = *sizes[r];
    }
    const std::string_view missing = f->Missing();
    const StaleStep step = NextStale(missing, k.good != nullptr, k.stale, keep);
    if (step.tell_back) {
      Log().Info("domain observed again",
                 {logx::String("domain", d.Name), logx::String("filePath", path),
                  logx::Int("stalePasses", std::min(k.stale, keep))});
    }
    if (step.tell_kept || step.tell_left_out) {
      const absl::Status& why = missing == "disk_size" ? f->disk_size->status()
                                : missing == "macs"    ? f->macs->status()
                                                       : f->state->status();
      Log().Warn(
          step.tell_kept ? "domain kept from its last good pass"
                         : "domain left out: its probe failed past keep_stale_passes",
          {logx::String("domain", d.Name), logx::String("filePath", path),
           logx::String("failed", missing), logx::Error(why), logx::Int("keepStalePasses", keep)});
    }
    k.stale = step.stale;
    if (missing.empty()) k.good = f;
    if (step.stand_in) {
      auto stand_in = std::make_shared<DomainFacts>(*k.good);
      stand_in->stale = true;
      f = std::move(stand_in);
    }
    stale += f->stale;
    k.last = f;
    all.push_back(std::move(f));
  }
  // A definition that is gone takes what was kept of it along.
  if (kept_.size() != cache_->domainMap.size()) {
    for (auto it = kept_.begin(); it != kept_.end();) {
      it = cache_->domainMap.count(it->first) ? std::next(it) : kept_.erase(it);
    }
  }
  if (samples != nullptr) {
    i = 0;
    for (const auto& f : all) {
      const Kept& k = *kept[i++];
      if (!f->Complete()) continue;
      DomainSample& s = samples->emplace_back();
      s.name = f->domain.Name;
      s.uuid = f->domain.UUID;
      s.run = f->run;
      s.status_written = f->status_written;
      const std::string& vcpus =
          f->domain.VCPU.Current.empty() ? f->domain.VCPU.Value : f->domain.VCPU.Current;
      s.vcpus = parseUint32(vcpus);
      uint64_t kib = 0;
      if (absl::SimpleAtoi(f->domain.CurrentMemory, &kib)) s.memory_bytes = kib * 1024;
      if (k.disk_stamp.valid)
        s.disk_allocated_bytes = static_cast<uint64_t>(k.disk_stamp.allocated);
      if (f->disk_bytes) {
        s.disk_capacity_bytes = *f->disk_bytes;
      } else if (uint32_t gib = parseUint32(**f->disk_size); gib > 0 || **f->disk_size == "0") {
        s.disk_capacity_bytes = uint64_t{gib} << 30;
      }
      s.stale = f->stale;
    }
  }
  {
    std::lock_guard lock(samples_mu_);
    samples_ = std::move(samples);
  }
  stale_.store(stale, std::memory_order_relaxed);
  return all;
}

std::shared_ptr<const std::vector<DomainSample>> Reporter::Samples() const {
  std::lock_guard lock(samples_mu_);
  if (samples_ == nullptr) return std::make_shared<const std::vector<DomainSample>>();
  return samples_;
}

PassOutcome Reporter::Pass(const std::set<std::string>* changed) {
  PassOutcome outcome;
  ObserveFacts();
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
                    .cores = paths_.processors.value_or(getPhysicalCPUCores()),
                    .mem_total = mem->total,
                    .mem_available = mem->available > reserved ? mem->available - reserved : 0},
                   facts);
  outcome.reported_by_state = report.reported_by_state;
  outcome.left_out = report.left_out;
  outcome.stale = stale_.load(std::memory_order_relaxed);

  // A report larger than the service takes would be refused whole, every pass: it is not sent.
  const size_t bytes = report.bytes.size();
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
  struct Release {
    ctx::CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  // What lets the service order and de-duplicate the reports of one agent.
  reporter_proto::CallExtras extras;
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
  if (resp->code() != 0) {
    Log().Expected("reporter code error",
                   {logx::Int("code", resp->code()), logx::String("msg", resp->message())});
    return failed("code",
                  absl::UnknownError(absl::StrCat("code ", resp->code(), ": ", resp->message())));
  }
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
  if (pool_ == nullptr || pool_material_ != material || pool_addr_ != address) {
    grpc_pool::Dial dial;
    if (tls) {
      dial = [address, material, name = tls->server_name()](const grpc::ChannelArguments& args) {
        return tlsx::ClientChannel(address, material.get(), name, args);
      };
    }
    absl::StatusOr<std::unique_ptr<grpc_pool::Pool>> pool =
        grpc_pool::Pool::Create(grpc_pool::NewFactory(address, std::move(dial)), {});
    if (!pool.ok()) return pool.status();
    pool_ = *std::move(pool);
    pool_material_ = std::move(material);
    pool_addr_ = address;
  }
  return pool_->Get(ctx_.Ctx);
}

PassOutcome Reporter::collector(const std::set<std::string>* changed) {
  {
    std::lock_guard lock(settings_mu_);
    in_pass_ = true;
    current_ = next_;
  }
  auto start = sys::SteadyNow();
  PassOutcome outcome = Pass(changed);
  {
    std::lock_guard lock(settings_mu_);
    in_pass_ = false;
  }
  outcome.duration = sys::SteadyNow() - start;
  outcome.finished = sys::WallNow();
  return outcome;
}

}  // namespace brantix::reporter
