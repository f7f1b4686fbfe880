#include "center/reporter/reporter.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "center/reporter/pyhost.h"
#include "google/protobuf/text_format.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/utf8.h"
#include "pkg/proto/reporter/report.h"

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
      beat_(std::move(options.heartbeat)),
      current_(options.settings),
      next_(std::move(options.settings)),
      disk_reader_(std::move(options.disks)) {}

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

std::vector<DomainFacts> Reporter::ObserveDomains() {
  std::vector<DomainFacts> all;
  all.reserve(cache_->domainMap.size());
  // The images read in-process, all in one go before the probes (one hand-over to the reader).
  std::map<std::string, absl::StatusOr<uint64_t>> read;
  if (current_.in_process_disks) {
    std::vector<DiskRead> reads;
    for (const auto& [path, d] : cache_->domainMap) {
      std::string disk = absl::StrReplaceAll(paths_.disk_format, {{"%s", d.Name}});
      std::string format = DeclaredFormat(d, disk);
      if (ReadsInProcess(format) && KibToGib(d.CurrentMemory).ok()) reads.push_back({disk, format});
    }
    std::vector<absl::StatusOr<uint64_t>> sizes = disk_reader_.ReadAll(ctx_.Ctx, reads, kProbeTimeout);
    for (size_t i = 0; i < reads.size(); ++i) read.emplace(reads[i].path, std::move(sizes[i]));
  }
  for (const auto& entry : cache_->domainMap) {
    const std::string& path = entry.first;  // named, not bound: lambdas below use them
    const Domain& d = entry.second;
    DomainFacts& f = all.emplace_back();
    f.path = path;
    f.domain = d;
    auto failed = [&](const char* msg, const absl::Status& err, logx::Field extra) {
      Log().Error(msg, {logx::Error(err), extra, logx::String("domain", d.Name),
                        logx::String("filePath", path)});
    };
    f.mem_gib = KibToGib(d.CurrentMemory);
    if (!f.mem_gib.ok()) {
      failed("failed to parse memory", f.mem_gib.status(), logx::String("memory", d.CurrentMemory));
      continue;
    }
    // The probes in order; after the first that fails, the others are not asked.
    std::string disk_path = absl::StrReplaceAll(paths_.disk_format, {{"%s", d.Name}});
    auto prefetched = read.find(disk_path);
    f.disk_size = InReportRange(prefetched == read.end() ? DiskSize(d, disk_path)
                                                         : SizeOf(disk_path,
                                                                  DeclaredFormat(d, disk_path),
                                                                  prefetched->second));
    Beat();
    if (!f.disk_size->ok()) {
      failed("failed to get virtual size", f.disk_size->status(), logx::String("path", disk_path));
      continue;
    }
    f.macs = getVMInterfacesMAC(d);
    if (!f.macs->ok()) {
      Log().Error("failed to get macs",
                  {logx::Error(f.macs->status()), logx::String("domain", d.Name),
                   logx::String("filePath", path)});
      continue;
    }
    f.state = getVMState(d.Name);
    if (!f.state->ok()) {
      Log().Error("failed to get vm state",
                  {logx::Error(f.state->status()), logx::String("domain", d.Name),
                   logx::String("filePath", path)});
    }
  }
  return all;
}

PassOutcome Reporter::Pass() {
  PassOutcome outcome;
  auto failed = [&](const char* step, const absl::Status& why) {
    outcome.failed_step = step;
    outcome.error = std::string(why.message());
    return outcome;
  };
  const std::string& ip_from = current_.ip;
  const std::string& report_addr = current_.report_addr;
  absl::StatusOr<std::string> ip = ip_from.empty()       ? getLocalIP(paths_.sshd_config)
                                    : ip_from == "auto" ? LocalAddressTowards(report_addr)
                                                        : absl::StatusOr<std::string>(ip_from);
  if (!ip.ok()) {
    Log().Error("failed to get local ip",
                {logx::Error(ip.status()), ip_from.empty()
                                               ? logx::String("path", paths_.sshd_config)
                                               : logx::String("target", report_addr)});
    return failed("local_ip", ip.status());
  }
  absl::StatusOr<HostMemory> mem = ReadMemory(paths_.meminfo);
  if (!mem.ok()) {
    Log().Error("failed to get physical memory", {logx::Error(mem.status())});
    return failed("memory", mem.status());
  }
  if (absl::Status s = getVMConfigCache(); !s.ok()) {
    Log().Error("failed to get vm config", {logx::Error(s)});
    return failed("vm_config", s);
  }
  Log().Debug("get vm config successful", {logx::Object("domains", cache_->domainMap)});

  Built built = BuildReport({.ip = *ip,
                             .cores = getPhysicalCPUCores(),
                             .mem_total = mem->total,
                             .mem_available = mem->available},
                            ObserveDomains());
  outcome.reported_by_state = built.reported_by_state;
  outcome.left_out = built.left_out;

  absl::StatusOr<grpc_pool::PooledConn> conn = Connection();
  if (!conn.ok()) {
    Log().Error("failed to connect grpc server", {logx::Error(conn.status())});
    return failed("connect", conn.status());
  }
  // The connection goes back to the pool as the pass ends, after the call context is released.
  auto [call, cancel] = ctx::WithTimeout(ctx_.Ctx, kReportTimeout);
  struct Release {
    ctx::CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  absl::StatusOr<::reporter::Response> resp =
      reporter_proto::Report(conn->channel(), call, built.report);
  if (!resp.ok()) {
    Log().Error("could not report", {logx::Error(resp.status())});
    return failed("report", resp.status());
  }
  if (resp->code() != 0) {
    Log().Error("reporter code error",
                {logx::Int("code", resp->code()), logx::String("msg", resp->message())});
    return failed("code",
                  absl::UnknownError(absl::StrCat("code ", resp->code(), ": ", resp->message())));
  }
  if (Log().Enabled(logx::Level::kDebug)) {
    Log().Debug("reporter data successful", {logx::String("report", OneLine(built.report))});
  }
  Log().Info("reporter data successful");
  outcome.delivered = true;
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
      dial = [address, material, name = tls->server_name()](grpc::ChannelArguments args) {
        return tlsx::ClientChannel(address, material.get(), name, std::move(args));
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

PassOutcome Reporter::collector() {
  {
    std::lock_guard lock(settings_mu_);
    in_pass_ = true;
    current_ = next_;
  }
  auto start = std::chrono::steady_clock::now();
  PassOutcome outcome = Pass();
  {
    std::lock_guard lock(settings_mu_);
    in_pass_ = false;
  }
  outcome.duration = std::chrono::steady_clock::now() - start;
  outcome.finished = std::chrono::system_clock::now();
  return outcome;
}

}  // namespace brantix::reporter
