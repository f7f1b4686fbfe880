/*
 * Keeps the certificates of a list of channels current while the process runs. Start hands each
 * source's material to taken_ and watches the files' folders; a change there sets a near timer
 * through Changed, the timer runs Fire, and Fire has Read reload the sources, directly or on
 * reads_. When the watch cannot start, a Periodic calls Read instead. mu_ guards the channel list
 * and the folder set; reloads and callbacks work on a Snapshot, without the lock.
 */
#include "pkg/tlsx/watcher.h"

#include <algorithm>
#include <set>

#include "pkg/logx/logger.h"
#include "pkg/sys/clock.h"

namespace brantix::tlsx {
namespace {

using logx::Log;

constexpr std::chrono::seconds kRead{30};          // the files are read again at least this often
constexpr std::chrono::milliseconds kSettle{200};  // a burst of renames settles before a read ...
constexpr std::chrono::seconds kSettleMax{1};      // ... but changes that never stop do not hold
                                                   // the reading back for longer
constexpr std::chrono::hours kWarnEvery{24};

}  // namespace

std::vector<Watcher::Watched> Watcher::Snapshot() const {
  std::lock_guard lock(mu_);
  return watched_;
}

// A null source only removes the channel. The warning and taken_ run on the caller's thread, after
// the lock is released.
void Watcher::Replace(const std::string& channel, std::shared_ptr<Source> source) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(watched_.begin(), watched_.end(),
                           [&](const Watched& w) { return w.channel == channel; });
    if (it != watched_.end()) watched_.erase(it);
    if (source) watched_.push_back({channel, source});
  }
  if (source) {
    WarnExpiring(channel, *source, sys::WallNow());
    if (taken_) taken_(channel, *source->Current());
    WatchFolders({{channel, source}});
  }
}

void Watcher::WatchFolders(const std::vector<Watched>& watched) {
  std::set<std::string> folders;
  for (const Watched& w : watched) {
    const Files& f = w.source->files();
    for (const std::string* p : {&f.cert, &f.key, &f.ca}) {
      if (p->empty()) continue;
      size_t slash = p->rfind('/');
      // "/etc/tls/a.key" gives "/etc/tls", "/a.key" gives "/" and a bare "a.key" gives ".".
      folders.insert(slash == std::string::npos ? "." : slash == 0 ? "/" : p->substr(0, slash));
    }
  }
  {
    // The folders not watched yet; the watch is called without the lock (its callbacks take it).
    std::lock_guard lock(mu_);
    if (!watching_) return;
    for (auto it = folders.begin(); it != folders.end();) {
      // Keeps only folders new to folders_; they are marked before Add runs, so channels that
      // share a folder watch it once.
      it = folders_.insert(*it).second ? std::next(it) : folders.erase(it);
    }
  }
  // A folder that cannot be watched is still read every 30 s.
  for (const std::string& folder : folders) {
    // IN_MOVED_TO sees a file renamed into place, and IN_ATTRIB a change of mode, which Load's
    // check of the key depends on.
    absl::StatusOr<int> h = watch_.Add(folder,
                                       IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                           IN_DELETE | IN_ATTRIB | IN_ONLYDIR,
                                       [this](const sys::FolderWatch::Event&) { Changed(); });
    if (!h.ok()) {
      Log().Warn("certificate files are read every 30 s: a folder cannot be watched",
                 {logx::String("path", folder), logx::Error(h.status())});
    }
  }
}

absl::Status Watcher::Start() {
  const std::vector<Watched> watched = Snapshot();
  if (watched.empty()) return absl::OkStatus();
  auto now = sys::WallNow();
  next_warning_ = now + kWarnEvery;
  for (const Watched& w : watched) {
    WarnExpiring(w.channel, *w.source, now);
    if (taken_) taken_(w.channel, *w.source->Current());
  }
  if (absl::Status s = watch_.Start(); !s.ok()) {
    Log().Warn("certificate files are read every 30 s: no file watch",
               {logx::String("error", std::string(s.message()))});
    fallback_ = std::make_unique<sys::Periodic>(
        "brantix-tlsread", kRead, [this] { Read(); }, &sys::RealClock(), /*at_start=*/false, loop_,
        /*slow=*/true);
    return fallback_->Start();
  }
  {
    // Set first, because WatchFolders returns at once while this is false.
    std::lock_guard lock(mu_);
    watching_ = true;
  }
  WatchFolders(watched);
  watch_.SetTimer(sys::SteadyNow() + kRead, [this] { Fire(); });
  return absl::OkStatus();
}

void Watcher::Stop() {
  {
    std::lock_guard lock(mu_);
    watching_ = false;
  }
  // The watch starts reads through Fire, so it is stopped before reads_.
  watch_.Stop();
  reads_.Stop();
  if (fallback_) fallback_->Stop();
}

void Watcher::Changed() {
  auto now = sys::SteadyNow();
  if (!burst_) burst_ = now;
  // With changes every 100 ms from 0, the one at 900 ms asks for min(1100, 1000), so the read is
  // due at 1000 ms.
  watch_.SetTimer(std::min(now + kSettle, *burst_ + kSettleMax), [this] { Fire(); });
}

void Watcher::Fire() {
  burst_.reset();
  if (loop_ == nullptr) {
    Read();
  } else if (absl::Status s = reads_.Run([this] { Read(); }); !s.ok() && !absl::IsCancelled(s)) {
    Log().Warn("certificate files not read this time", {logx::Error(s)});
  }
  // Set even when the read failed or was cancelled, so that the 30 s cycle goes on.
  watch_.SetTimer(sys::SteadyNow() + kRead, [this] { Fire(); });
}

void Watcher::Read() {
  ReloadAll();
  if (sys::WallNow() >= next_warning_) {
    // Steps from the due time, not from now, so late readings do not shift the daily schedule.
    next_warning_ += kWarnEvery;
    for (const Watched& w : Snapshot()) WarnExpiring(w.channel, *w.source, sys::WallNow());
  }
}

void Watcher::ReloadAll() {
  for (const Watched& w : Snapshot()) {
    if (!w.source->Reload()) continue;
    WarnExpiring(w.channel, *w.source, sys::WallNow());
    if (taken_) taken_(w.channel, *w.source->Current());
  }
}

}  // namespace brantix::tlsx
