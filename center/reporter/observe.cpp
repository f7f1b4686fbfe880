// A pass's look at the domains: each definition's facts (its disk, its state, its uuid) kept
// between passes, and the rule for a domain a pass could not read whole.
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "center/reporter/reporter.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/clock.h"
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

}  // namespace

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

}  // namespace brantix::reporter
