/*
 * Turns each round of checks into one drain verdict for the host. RunOnce builds a fresh map of
 * what is unhealthy from the folder's executables and the image pool, asks libvirt on the side,
 * then replaces unhealthy_ and hands the result to DrainState. Until that last step unhealthy_
 * still holds the previous round, which is how a check that cannot tell keeps its verdict. Rounds
 * must not overlap, since these maps have no lock; libvirt's answer has one, for readers on other
 * threads.
 */
#include "app/health_checks.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "absl/strings/str_cat.h"
#include "center/reporter/host_facts.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/utf8.h"

namespace brantix::app {
namespace {

// The executables of `folder` (regular files with their owner's run bit, not hidden), by name.
std::vector<std::string> Executables(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    // Flag 0 follows symbolic links: a link to an executable counts as one, while a dangling link
    // fails here and is skipped.
    if (fstatat(dirfd(d), e->d_name, &st, 0) != 0) continue;
    if (S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR)) names.emplace_back(e->d_name);
  }
  closedir(d);
  // readdir promises no order; the sort fixes the order in which the checks run.
  std::sort(names.begin(), names.end());
  return names;
}

std::string FirstLine(const std::string& text) {
  // Without a newline, find gives npos and substr keeps the whole text.
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  // Clipped before the UTF-8 conversion, so that a character split by the cut is still dealt with.
  return sys::ToValidUtf8(sys::Clip(line, 256));
}

// Key of the pool's verdict in the same map as the checks' file names.
constexpr char kPool[] = "image pool";
constexpr std::chrono::seconds kPoolTimeout{5};

}  // namespace

HealthChecks::HealthChecks(Options options, cmd_client::Runner& runner, DrainState& drain,
                           std::function<void()> changed, obs::Observer& observer)
    : opts_(std::move(options)),
      runner_(runner),
      drain_(drain),
      changed_(std::move(changed)),
      observer_(observer),
      pool_reader_(
          {.read = opts_.pool_read ? opts_.pool_read : reporter::PoolBytes, .max_stuck = 1}),
      loop_(
          "brantix-checks", opts_.period, [this] { RunOnce(); }, opts_.clock,
          /*at_start=*/true, opts_.loop, /*slow=*/true) {
  std::tie(ctx_, cancel_) = ctx::WithCancel(ctx::Background());
  loop_.OnRunFailed([](const absl::Status& why) {
    logx::Log().Warn("a round of health checks did not run; the last verdicts stand",
                     {logx::Error(why)});
  });
}

absl::Status HealthChecks::Start() { return loop_.Start(); }

void HealthChecks::Stop() {
  cancel_();  // a check that runs is killed
  loop_.Stop();
}

void HealthChecks::RunOnce() {
  // The checks, each telling healthy (0), unhealthy (1, the reason) or nothing.
  std::vector<std::string> names =
      opts_.folder.empty() ? std::vector<std::string>{} : Executables(opts_.folder);
  // Built aside: a return on a stop leaves unhealthy_ and the drain as they were, and a check
  // whose file is gone drops out by not being copied over.
  std::map<std::string, std::string> unhealthy;
  for (const std::string& name : names) {
    if (!ctx_->Err().ok()) return;  // stopped
    const std::string path = opts_.folder + "/" + name;
    cmd_client::Output out = runner_.Run(ctx_, kCheckTimeout, path, {}, "check");
    // An empty optional equals neither 0 nor 1, so a run without an exit status falls through both
    // tests to the part for checks that could not tell.
    std::optional<int> status = out.err.ok() ? 0 : cmd_client::ExitStatusOf(out.err);
    if (status == 0) {
      cannot_tell_.erase(name);
      continue;
    }
    if (status == 1) {
      cannot_tell_.erase(name);
      std::string why = FirstLine(out.out_on_failure);
      unhealthy[name] = why.empty() ? name + " failed" : why;
      continue;
    }
    if (!ctx_->Err().ok()) return;  // stopped: nothing is told
    // It could not tell: its last verdict stands.
    observer_.HealthCheckFailed(name);
    std::string why(out.err.message());
    // The same error in three rounds is logged once but counted three times; a verdict of 0 or 1
    // in between erases the entry, so the error is then logged anew.
    if (cannot_tell_[name] != why) {
      logx::Log().Refused("a health check could not tell; its last verdict stands",
                          {logx::String("check", name), logx::Error(out.err)});
      cannot_tell_[name] = why;
    }
    // With no earlier unhealthy verdict nothing is added, so a check that has never been able to
    // tell does not drain the host.
    if (auto was = unhealthy_.find(name); was != unhealthy_.end()) unhealthy[name] = was->second;
  }
  // The image pool's file system: a pool that does not answer keeps its last verdict.
  if (opts_.min_free_pool_percent > 0) {
    absl::StatusOr<reporter::PoolSpace> pool =
        reporter::ReadPool(pool_reader_, ctx_, opts_.pool, kPoolTimeout);
    if (!ctx_->Err().ok()) return;
    if (pool.ok() && pool->total_bytes > 0) {
      // The division rounds down: 199 free of 1000 gives 19, which is under a minimum of 20, while
      // 200 gives 20 and passes.
      const int percent = static_cast<int>(pool->free_bytes * 100 / pool->total_bytes);
      if (percent < opts_.min_free_pool_percent) {
        unhealthy[kPool] = absl::StrCat("image pool ", percent, " % free");
      }
    } else if (auto was = unhealthy_.find(kPool); was != unhealthy_.end()) {
      unhealthy[kPool] = was->second;
    }
  }
  if (opts_.check_libvirt) CheckLibvirt();
  unhealthy_ = unhealthy;
  const bool on = !unhealthy.empty();
  // The map is sorted by key, so with several unhealthy checks the reason is that of the first
  // name, not of the first to fail.
  const std::string reason = on ? unhealthy.begin()->second : "";
  if (drain_.SetHealth(on, reason, std::chrono::system_clock::to_time_t(sys::WallNow()))) {
    if (on) {
      logx::Log().Info(
          "health drain on: no new VM is placed here",
          {logx::String("reason", reason), logx::String("check", unhealthy.begin()->first)});
    } else {
      logx::Log().Info("health drain off: every check passes");
    }
    if (changed_) changed_();
  }
}

std::optional<HealthChecks::LibvirtAnswer> HealthChecks::libvirt() const {
  std::lock_guard lock(libvirt_mu_);
  return libvirt_;
}

void HealthChecks::CheckLibvirt() {
  const auto start = opts_.clock->Now();
  cmd_client::Output out = runner_.Run(ctx_, kCheckTimeout, opts_.virsh, {"version"}, "virsh");
  if (!ctx_->Err().ok()) return;  // stopped: nothing is told
  LibvirtAnswer answer{.answered = out.err.ok(),
                       .seconds = std::chrono::duration<double>(opts_.clock->Now() - start).count(),
                       .error = {}};
  if (!out.err.ok()) {
    // What virsh said on its standard error tells more than its status.
    answer.error =
        out.err.code() == absl::StatusCode::kDeadlineExceeded
            ? absl::StrCat("virsh version did not answer within ", kCheckTimeout.count(), " s")
            : cmd_client::FailureText(out);
  }
  {
    // Held for the copy only, so a caller of libvirt() does not wait while virsh runs.
    std::lock_guard lock(libvirt_mu_);
    libvirt_ = answer;
  }
  const int before = libvirt_failures_;
  // Failure, failure, failure, answer counts 1, 2, 3, 0: unwell is told at the 2, nothing at the
  // 3, and well at the answer, as before is then 3. One failure followed by an answer tells
  // nothing.
  libvirt_failures_ = answer.answered ? 0 : before + 1;
  // Told once as it turns: unwell at the second failure in a row, well at the next answer.
  if (libvirt_failures_ == 2) {
    logx::Log().Expected("libvirt's daemon does not answer", {logx::String("error", answer.error)});
    if (opts_.libvirt_changed) opts_.libvirt_changed("libvirt does not answer: " + answer.error);
  } else if (answer.answered && before >= 2) {
    logx::Log().Info("libvirt's daemon answers again");
    if (opts_.libvirt_changed) opts_.libvirt_changed("");
  }
}

}  // namespace brantix::app
