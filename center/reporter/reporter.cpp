#include "center/reporter/reporter.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "center/reporter/pyhost.h"
#include "config/config.h"
#include "google/protobuf/text_format.h"
#include "pkg/cmd_client/cmd_client.h"
#include "pkg/grpc_pool/grpc_pool.h"
#include "pkg/logx/logger.h"
#include "pkg/proto/reporter/report.h"
#include "pkg/sys/utf8.h"

namespace brantix::reporter {
namespace {

using logx::Log;

// Go's strconv.ParseFloat for a memory text: the whole text must be a number, no blanks.
absl::StatusOr<double> ParseFloat(const std::string& text) {
  auto syntax = [&] {
    return absl::InvalidArgumentError(
        absl::StrCat("strconv.ParseFloat: parsing \"", text, "\": invalid syntax"));
  };
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return syntax();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return syntax();
  if (errno == ERANGE && std::isinf(v)) {
    return absl::OutOfRangeError(
        absl::StrCat("strconv.ParseFloat: parsing \"", text, "\": value out of range"));
  }
  return v;
}

// Memory in KiB to whole GiB, truncated; a value outside 32 bits is refused rather than wrapped.
absl::StatusOr<int32_t> KibToGib(const std::string& text) {
  absl::StatusOr<double> kib = ParseFloat(text);
  if (!kib.ok()) return kib.status();
  double gib = std::trunc(*kib / 1024 / 1024);
  if (!(gib >= -2147483648.0 && gib <= 2147483647.0)) {
    return absl::OutOfRangeError(
        absl::StrCat("memory \"", text, "\" does not fit in 32 bits of GiB"));
  }
  return static_cast<int32_t>(gib);
}

// 32-bit two's complement arithmetic without signed overflow.
int32_t Add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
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

uint32_t parseUint32(const std::string& text) {
  if (text.empty() || text.size() > 10) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v > 4294967295ull ? 0 : static_cast<uint32_t>(v);
}

Reporter::Reporter(ctx::Context context, config::HostPaths paths,
                   std::function<std::string()> report_addr)
    : ctx_(std::move(context)),
      paths_(std::move(paths)),
      report_addr_(std::move(report_addr)),
      cache_(std::make_unique<domainsCache>()) {}

Reporter::~Reporter() {
  if (loop_.joinable()) loop_.join();
}

std::unique_ptr<Reporter> NewReporter(ctx::Context context, config::HostPaths paths,
                                      std::string report_addr) {
  return std::make_unique<Reporter>(std::move(context), std::move(paths),
                                    [addr = std::move(report_addr)] { return addr; });
}

absl::StatusOr<std::string> Reporter::execCmdWithTimeout(const std::string& cmdName,
                                                         const std::vector<std::string>& args) {
  cmd_client::Output out = cmd_client::ExecProxyWithTimeout(ctx_.Ctx, kProbeTimeout, cmdName, args,
                                                            *observer_, "qemu-img");
  if (!out.err.ok()) return out.err;
  return std::move(out.bytes);
}

void Reporter::StartCollector(std::chrono::steady_clock::duration interval, ctx::WaitGroup& wg) {
  Touch();
  wg.Add(1);
  loop_ = std::thread([this, interval, &wg] { Loop(interval, &wg); });
}

void Reporter::Loop(std::chrono::steady_clock::duration interval, ctx::WaitGroup* wg) {
  const auto start = std::chrono::steady_clock::now();
  auto next = start + interval;
  for (;;) {
    // With a heartbeat the wait is cut into slices, each noted as a sign of life.
    auto wake = next;
    if (heartbeat_ > std::chrono::steady_clock::duration::zero()) {
      wake = std::min(next, std::chrono::steady_clock::now() + heartbeat_);
    }
    if (ctx_.Ctx->WaitUntil(wake)) break;
    Touch();
    if (std::chrono::steady_clock::now() < next) continue;
    // A tick that fell due during the last pass fires now; the ones after it are dropped, and the
    // schedule stays on start + k * interval.
    auto now = std::chrono::steady_clock::now();
    next = start + ((now - start) / interval + 1) * interval;
    if (pass_hook_) pass_hook_();
    Log().Info("start to collect data");
    PassOutcome outcome = collector();
    Touch();
    if (pass_observer_) pass_observer_(outcome);
  }
  Log().Info("collector stopped");
  wg->Done();
}

::reporter::AgentReport Reporter::BuildReport(const std::string& ip, uint64_t mem_total,
                                              uint64_t mem_available, PassOutcome* outcome) {
  PassOutcome unused;
  if (outcome == nullptr) outcome = &unused;
  int32_t usedCore = 0, usedMem = 0;
  ::reporter::AgentReport report;
  auto& vmMap = *report.mutable_virtualmachines();
  for (const auto& [path, d] : cache_->domainMap) {
    const std::string& vcpu = d.VCPU.Current.empty() ? d.VCPU.Value : d.VCPU.Current;
    absl::StatusOr<int32_t> mem = KibToGib(d.CurrentMemory);
    if (!mem.ok()) {
      Log().Error("failed to parse memory",
                  {logx::Error(mem.status()), logx::String("memory", d.CurrentMemory),
                   logx::String("domain", d.Name), logx::String("filePath", path)});
      ++outcome->left_out["memory"];
      continue;
    }
    usedCore = Add32(usedCore, static_cast<int32_t>(parseUint32(vcpu)));
    usedMem = Add32(usedMem, *mem);

    std::string disk_path = absl::StrReplaceAll(paths_.disk_format, {{"%s", d.Name}});
    absl::StatusOr<std::string> size = getVDBVirtualSize(disk_path);
    Touch();
    if (!size.ok()) {
      Log().Error("failed to get virtual size",
                  {logx::Error(size.status()), logx::String("path", disk_path),
                   logx::String("domain", d.Name), logx::String("filePath", path)});
      ++outcome->left_out["disk_size"];
      continue;
    }
    absl::StatusOr<std::string> macs = getVMInterfacesMAC(d);
    if (!macs.ok()) {
      Log().Error("failed to get macs", {logx::Error(macs.status()), logx::String("domain", d.Name),
                                         logx::String("filePath", path)});
      ++outcome->left_out["macs"];
      continue;
    }
    absl::StatusOr<std::string> state = getVMState(d.Name);
    if (!state.ok()) {
      Log().Error("failed to get vm state",
                  {logx::Error(state.status()), logx::String("domain", d.Name),
                   logx::String("filePath", path)});
      ++outcome->left_out["state"];
      continue;
    }
    ::reporter::VirtualMachine vm;
    vm.set_core(parseUint32(vcpu));
    vm.set_mem(static_cast<uint32_t>(*mem));
    vm.set_disk(parseUint32(*size));
    // Texts from the host's files go on the wire as valid UTF-8, or the service rejects the
    // whole report.
    vm.set_macs(sys::ToValidUtf8(*macs));
    vm.set_state(*state);
    vm.set_uuid(sys::ToValidUtf8(d.UUID));
    vm.set_name(sys::ToValidUtf8(d.Name));
    vmMap[sys::ToValidUtf8(d.UUID)] = std::move(vm);
    ++outcome->reported_by_state[*state];
  }
  report.set_ip(sys::ToValidUtf8(ip));
  int32_t cores = getPhysicalCPUCores();
  report.set_core(cores);
  report.set_mem(static_cast<int32_t>(mem_total >> 30));
  report.set_usedcore(usedCore);
  report.set_usedmem(usedMem);
  report.set_freecore(
      static_cast<int32_t>(static_cast<uint32_t>(cores) - static_cast<uint32_t>(usedCore)));
  report.set_freemem(static_cast<int32_t>(mem_available >> 30));
  return report;
}

PassOutcome Reporter::Pass() {
  PassOutcome outcome;
  auto failed = [&](const char* step, const absl::Status& why) {
    outcome.failed_step = step;
    outcome.error = std::string(why.message());
    return outcome;
  };
  absl::StatusOr<std::string> ip = getLocalIP(paths_.sshd_config);
  if (!ip.ok()) {
    Log().Error("failed to get local ip",
                {logx::Error(ip.status()), logx::String("path", paths_.sshd_config)});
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

  ::reporter::AgentReport report = BuildReport(*ip, mem->total, mem->available, &outcome);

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

  absl::StatusOr<::reporter::Response> resp = reporter_proto::Report(conn->channel(), call, report);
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
    Log().Debug("reporter data successful", {logx::String("report", OneLine(report))});
  }
  Log().Info("reporter data successful");
  outcome.delivered = true;
  return outcome;
}

absl::StatusOr<grpc_pool::PooledConn> Reporter::Connection() {
  std::string address = report_addr_();
  if (!tls_) return grpc_pool::GetConn(ctx_.Ctx, address);
  // Channels wait in the pool before they connect: a pool made with other files is replaced, so
  // that changed certificates reach the next connection.
  std::shared_ptr<const tlsx::Material> material = tls_->Current();
  if (tls_pool_ == nullptr || tls_pool_address_ != address || tls_pool_material_ != material) {
    grpc_pool::Security security{tlsx::ClientTls::Credentials(*material),
                                 [tls = tls_](grpc::ChannelArguments& args) { tls->Apply(args); }};
    absl::StatusOr<std::unique_ptr<grpc_pool::Pool>> pool =
        grpc_pool::Pool::Create(grpc_pool::NewFactory(address, std::move(security)), {});
    if (!pool.ok()) return pool.status();
    tls_pool_ = *std::move(pool);
    tls_pool_address_ = address;
    tls_pool_material_ = std::move(material);
  }
  return tls_pool_->Get(ctx_.Ctx);
}

PassOutcome Reporter::collector() {
  auto start = std::chrono::steady_clock::now();
  PassOutcome outcome = Pass();
  outcome.duration = std::chrono::steady_clock::now() - start;
  outcome.finished = std::chrono::system_clock::now();
  return outcome;
}

Collector::Collector(std::unique_ptr<Reporter> reporter,
                     std::chrono::steady_clock::duration interval)
    : reporter_(std::move(reporter)), interval_(interval) {
  reporter_->SetPassObserver([this](const PassOutcome& o) { Took(o); });
}

Collector::~Collector() { Stop(); }

absl::Status Collector::Start() {
  if (interval_ <= std::chrono::steady_clock::duration::zero()) {
    return absl::InvalidArgumentError("non-positive interval for the collector ticker");
  }
  reporter_->StartCollector(interval_, wg_);
  std::lock_guard lock(mu_);
  running_ = true;
  return absl::OkStatus();
}

void Collector::Took(const PassOutcome& outcome) {
  {
    std::lock_guard lock(mu_);
    last_ = outcome;
    if (outcome.delivered) {
      failed_in_a_row_ = 0;
      delivered_at_ = std::chrono::steady_clock::now();
    } else {
      ++failed_in_a_row_;
    }
  }
  if (on_pass_) on_pass_(outcome);
}

obs::Health Collector::health() const {
  std::lock_guard lock(mu_);
  if (stopped_) return obs::Health::kStopped;
  if (!running_) return obs::Health::kStarting;
  if (failed_in_a_row_ >= 3) return obs::Health::kNotServing;
  // No delivered report for three intervals (counted from the start until the first one).
  auto since = delivered_at_.value_or(started_);
  if (std::chrono::steady_clock::now() - since > 3 * interval_ + kReportTimeout) {
    return obs::Health::kNotServing;
  }
  return obs::Health::kServing;
}

std::optional<PassOutcome> Collector::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void Collector::Stop() {
  wg_.Wait();  // zero when the loop never started
  std::lock_guard lock(mu_);
  stopped_ = true;
}

}  // namespace brantix::reporter
