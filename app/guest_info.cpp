/*
 * Answers what addresses a VM has by running virsh on worker threads and parsing its table. The
 * public Ask checks the name, then joins the run already registered under the VM's key or
 * registers and submits a new one. The private Ask does the work on a worker, guest agent first
 * and neighbour table second, and Finish hands its result to everyone who waited. One mutex guards
 * the runs, the pauses and the stop flag; neither virsh nor a callback is run while it is held.
 */
#include "app/guest_info.h"

#include <arpa/inet.h>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "pkg/sys/utf8.h"

namespace brantix::app {
namespace {

// Bounds both the interfaces of a table and the addresses of one interface, as the text may come
// from the guest.
constexpr size_t kMaxInterfaces = 1024;

bool IsAddress(absl::string_view text) {
  std::vector<std::string> parts = absl::StrSplit(text, absl::MaxSplits('/', 1));
  if (parts.size() != 2) return false;
  // 16 bytes hold an IPv6 address, the larger of the two that inet_pton writes.
  unsigned char buf[16];
  int prefix = 0;
  const bool v6 = parts[0].find(':') != std::string::npos;
  return inet_pton(v6 ? AF_INET6 : AF_INET, parts[0].c_str(), buf) == 1 &&
         absl::SimpleAtoi(parts[1], &prefix) && prefix >= 0 && prefix <= (v6 ? 128 : 32);
}

}  // namespace

// Goes through three stages, header, dashes and rows, with blank lines skipped but still counted,
// so that the number in an error is the line's place in the output.
absl::StatusOr<std::vector<brantix::v1::Interface>> ParseDomIfAddr(std::string_view table) {
  std::vector<brantix::v1::Interface> out;
  bool header = false, rule = false;
  int number = 0;
  for (absl::string_view raw :
       absl::StrSplit(absl::string_view(table.data(), table.size()), '\n')) {
    ++number;
    absl::string_view line = absl::StripAsciiWhitespace(raw);
    if (line.empty()) continue;
    auto odd = [&] {
      return absl::InvalidArgumentError(absl::StrCat(
          "unexpected line ", number,
          " of virsh domifaddr: ", sys::ToValidUtf8(sys::Clip(std::string(line), 128))));
    };
    if (!header) {
      if (!absl::StartsWith(line, "Name")) return odd();
      header = true;
      continue;
    }
    if (!rule) {
      if (line.find_first_not_of('-') != absl::string_view::npos) return odd();
      rule = true;
      continue;
    }
    std::vector<absl::string_view> f =
        absl::StrSplit(line, absl::ByAnyChar(" \t"), absl::SkipEmpty());
    // Columns are split at runs of blanks, so a row must have exactly four. The header is not
    // split this way: "MAC address" would count as two.
    if (f.size() != 4) return odd();
    const bool more = f[0] == "-";
    // A "-" row adds to the interface above it, so it cannot be the first; this also keeps
    // out.back() below from an empty vector.
    if (more && out.empty()) return odd();
    const bool none = f[2] == "N/A" && f[3] == "N/A";
    if (!none && ((f[2] != "ipv4" && f[2] != "ipv6") || !IsAddress(f[3]))) return odd();
    if (!more) {
      if (out.size() >= kMaxInterfaces) return odd();
      brantix::v1::Interface& i = out.emplace_back();
      i.set_name(sys::ToValidUtf8(sys::Clip(std::string(f[0]), 64)));
      i.set_mac(f[1] == "-" ? "" : sys::ToValidUtf8(sys::Clip(std::string(f[1]), 64)));
    }
    // Addresses past the limit are dropped without an error, while an interface past it fails the
    // whole table.
    if (!none && out.back().addresses_size() < static_cast<int>(kMaxInterfaces)) {
      out.back().add_addresses(std::string(f[3]));
    }
  }
  // Also reached when a header came but no dashes. A header and dashes without rows are a valid,
  // empty answer.
  if (!rule) {
    return absl::InvalidArgumentError("virsh domifaddr printed no table");
  }
  return out;
}

GuestInfoAsker::GuestInfoAsker(Options options, cmd_client::Runner& runner)
    : opts_(std::move(options)),
      runner_(runner),
      workers_(std::chrono::seconds(10), /*keep=*/0, 1 << 20, opts_.clock) {
  // Every run's context derives from this one, so one cancel in Stop ends them all.
  std::tie(ctx_, cancel_) = ctx::WithCancel(ctx::Root(*opts_.clock));
  workers_.SetLimit(kMaxRunning);
}

GuestInfoAsker::~GuestInfoAsker() { Stop(); }

void GuestInfoAsker::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set before the cancel, so that no new run is registered once the runs are being cut short.
    stopped_ = true;
  }
  cancel_();
}

int GuestInfoAsker::running() {
  std::lock_guard lock(mu_);
  return static_cast<int>(runs_.size());
}

void GuestInfoAsker::Ask(const std::string& vm, Done done) {
  // The name becomes an argument of virsh, where a leading "-" would be read as an option.
  if (vm.empty() || vm.size() > 256 || vm[0] == '-' ||
      vm.find_first_of(" \t\r\n\v\f") != std::string::npos || sys::ToValidUtf8(vm) != vm) {
    done(absl::InvalidArgumentError("uuid must name a VM (its uuid or its domain's name)"));
    return;
  }
  const std::string key = opts_.key_of ? opts_.key_of(vm) : vm;
  {
    std::unique_lock lock(mu_);
    if (stopped_) {
      // Unlocked before answering: a callback that calls the asker again would otherwise lock the
      // mutex twice.
      lock.unlock();
      done(absl::UnavailableError("the agent is stopping"));
      return;
    }
    if (auto run = runs_.find(key); run != runs_.end()) {
      run->second->waiting.push_back(std::move(done));
      return;
    }
    if (static_cast<int>(runs_.size()) >= kMaxRunning) {
      lock.unlock();
      done(absl::ResourceExhaustedError(
          absl::StrCat("guest info is being asked of ", kMaxRunning, " VMs already; try again")));
      return;
    }
    auto run = std::make_unique<Run>();
    run->waiting.push_back(std::move(done));
    // Registered before it is submitted, so that Finish finds the entry and callers arriving
    // meanwhile join it.
    runs_[key] = std::move(run);
  }
  absl::Status submitted = workers_.Submit([this, vm, key] { Finish(key, Ask(vm, key)); });
  if (!submitted.ok()) {
    // Others may have joined since the lock was released, so the refusal goes through Finish to
    // reach them too.
    Finish(key, absl::ResourceExhaustedError(
                    absl::StrCat("cannot ask the guest: ", submitted.message())));
  }
}

void GuestInfoAsker::Finish(const std::string& key,
                            const absl::StatusOr<brantix::v1::GuestInfo>& answer) {
  // The waiting list is taken and the entry erased under one lock: a caller either gets this
  // answer or starts a new run. The callbacks follow unlocked.
  std::vector<Done> waiting;
  {
    std::lock_guard lock(mu_);
    auto run = runs_.find(key);
    waiting = std::move(run->second->waiting);
    runs_.erase(run);
  }
  for (Done& d : waiting) d(answer);
}

absl::StatusOr<brantix::v1::GuestInfo> GuestInfoAsker::Ask(const std::string& vm,
                                                           const std::string& key) {
  // Not a structured binding: the lambdas below capture the context.
  ctx::CtxPtr ctx;
  ctx::CancelFunc cancel;
  std::tie(ctx, cancel) = ctx::WithTimeout(ctx_, kTimeout);
  // Cancels the run's context on every way out of the function.
  struct Release {
    ctx::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};
  auto ended = [&]() -> std::optional<absl::Status> {
    // The asker's context is looked at first, because cancelling it ends the run's as well and a
    // stop would pass for a timeout.
    if (ctx_->Done()) return absl::UnavailableError("the agent is stopping");
    if (ctx->Done()) {
      return absl::DeadlineExceededError(
          absl::StrCat("virsh domifaddr did not answer within ", kTimeout.count(), " s"));
    }
    return std::nullopt;
  };
  bool paused = false;
  {
    std::lock_guard lock(mu_);
    const auto now = opts_.clock->Now();
    // Clears the expired pauses of all VMs, not just this one, so the map does not keep VMs nobody
    // asks about. At 59 s a pause holds; at exactly 60 s it is gone.
    for (auto p = pause_.begin(); p != pause_.end();) {
      p = now - p->second >= kAgentPause ? pause_.erase(p) : std::next(p);
    }
    paused = pause_.count(key) > 0;
  }
  using Table = absl::StatusOr<std::vector<brantix::v1::Interface>>;
  // One source's table, or why it told nothing.
  auto ask = [&](const char* source) -> Table {
    cmd_client::Output out =
        runner_.Run(ctx, kTimeout, opts_.virsh, {"domifaddr", vm, "--source", source}, "virsh");
    if (!out.err.ok()) return absl::UnknownError(cmd_client::FailureText(out));
    return ParseDomIfAddr(out.bytes);
  };
  auto answer = [](const char* source, Table table) {
    brantix::v1::GuestInfo info;
    info.set_source(source);
    for (auto& i : *table) *info.add_interfaces() = std::move(i);
    return info;
  };
  std::string agent_error =
      absl::StrCat("not asked again yet: it failed less than ", kAgentPause.count(), " s ago");
  if (!paused) {
    Table table = ask("agent");
    // Looked at before the table, so that a run cut short is answered as stopped or too late and
    // not as a failed source.
    if (std::optional<absl::Status> e = ended()) return *e;
    if (table.ok()) return answer("agent", std::move(table));
    agent_error = std::string(table.status().message());
    std::lock_guard lock(mu_);
    pause_[key] = opts_.clock->Now();
  }
  Table table = ask("arp");
  if (std::optional<absl::Status> e = ended()) return *e;
  if (table.ok()) return answer("arp", std::move(table));
  // Two failed sources still give an OK status; the caller has to look at `error`.
  brantix::v1::GuestInfo info;
  info.set_source("arp");
  info.set_error(absl::StrCat("guest agent: ", agent_error, "; arp: ", table.status().message()));
  return info;
}

}  // namespace brantix::app
