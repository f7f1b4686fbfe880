#include "center/reporter/watch.h"

#include <unistd.h>

#include <cerrno>
#include <future>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/errors.h"

namespace brantix::reporter {
namespace {

constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kParentEvents =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

HostWatch::HostWatch(std::vector<std::string> folders,
                     std::function<void(const HostChanges&)> changed, sys::Loop* loop)
    : watch_("brantix-hostwatch", loop), changed_(std::move(changed)) {
  for (std::string& f : folders) {
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    targets_.push_back({std::move(f), -1, ""});
  }
}

absl::Status HostWatch::Start() {
  watch_.OnBatch([this] { OnBatch(); });
  watch_.OnFailure([this](const absl::Status& s) {
    if (s.ok()) {
      logx::Log().Info("the host watch waits for changes again");
      return;
    }
    failures_.fetch_add(1, std::memory_order_relaxed);
    logx::Log().Error(
        "the host watch cannot wait for changes: they are seen at the periodic "
        "pass until it can",
        {logx::Error(s)});
  });
  if (absl::Status s = watch_.Start(); !s.ok()) return s;
  // The watches are set on the watch's thread (the only one that touches them), and are in
  // place when Start returns: a change from then on is seen. A watch whose wait fails says so
  // and is stopped.
  auto armed = std::make_shared<std::promise<void>>();
  std::future<void> done = armed->get_future();
  watch_.SetTimer(sys::SteadyNow(), [this, armed] {
    Rearm();
    armed->set_value();
  });
  if (done.wait_for(kArmLimit) != std::future_status::ready) {
    watch_.Stop();
    return absl::DeadlineExceededError("the host watch did not start within 10 s");
  }
  return absl::OkStatus();
}

void HostWatch::Stop() { watch_.Stop(); }

int HostWatch::Add(const std::string& path, uint32_t mask, size_t target) {
  absl::StatusOr<int> h = watch_.Add(
      path, mask, [this, target](const sys::FolderWatch::Event& e) { OnEvent(target, e); });
  if (h.ok()) return *h;
  // A folder that is not there (yet) is expected; anything else is told, once per folder.
  if (h.status().code() == absl::StatusCode::kNotFound) return kAbsent;
  failures_.fetch_add(1, std::memory_order_relaxed);
  if (logged_.insert(path).second) {
    bool limit = sys::ErrnoOf(h.status()) == ENOSPC;
    logx::Log().Error("cannot watch a folder: its changes are seen at the periodic pass",
                      {logx::String("path", path), logx::Error(h.status()),
                       logx::String("cause", limit ? "the system's inotify watch limit "
                                                     "(fs.inotify.max_user_watches) is reached"
                                                   : "")});
  }
  return kUnwatchable;
}

void HostWatch::Rearm() {
  for (Target& t : targets_) {
    if (t.handle >= 0) watch_.Remove(t.handle);
    t.handle = -1;
    t.waiting_on.clear();
  }
  for (size_t i = 0; i < targets_.size(); ++i) {
    Target& t = targets_[i];
    // A folder on the way may appear between a failed try and the next: then the walk starts
    // again, so that its creation is never missed.
    for (int attempt = 0; attempt < 16 && t.handle < 0; ++attempt) {
      int h = Add(t.path, kFolderEvents, i);
      if (h >= 0) t.handle = h;
      if (h != kAbsent) break;  // watched, or told: the periodic pass sees what is missed
      std::string below = t.path;
      for (std::string p = Parent(t.path); !p.empty(); below = p, p = p == "/" ? "" : Parent(p)) {
        h = Add(p, kParentEvents, i);
        if (h == kAbsent) continue;
        if (h >= 0) {
          t.handle = h;
          t.waiting_on = p;
        }
        break;
      }
      if (t.handle < 0) break;  // no parent can be watched
      if (access(below.c_str(), F_OK) == 0) {
        watch_.Remove(t.handle);  // it is there now: look again
        t.handle = -1;
        t.waiting_on.clear();
      }
    }
  }
}

void HostWatch::OnEvent(size_t target, const sys::FolderWatch::Event& e) {
  const Target& t = targets_[target];
  if (e.mask & IN_Q_OVERFLOW) {  // events were lost: anything may have happened
    pending_.all = rearm_ = true;
    return;
  }
  if (e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
    pending_.all = rearm_ = true;  // the folder (or the parent waited on) went away
  } else if (t.waiting_on.empty()) {
    if (e.name.size() > 4 && e.name.ends_with(".xml")) {
      pending_.domains.insert(std::string(e.name.substr(0, e.name.size() - 4)));
    }
  } else if ((e.mask & IN_ISDIR) && (e.mask & (IN_CREATE | IN_MOVED_TO))) {
    // A folder on the way to the target appeared: watch as far down as exists now.
    std::string below = t.waiting_on == "/" ? "" : t.waiting_on;
    std::string created = below + "/" + std::string(e.name);
    if (t.path == created || t.path.starts_with(created + "/")) rearm_ = true;
  }
}

void HostWatch::OnBatch() {
  if (rearm_) {
    rearm_ = false;
    Rearm();
    // A folder that appeared may already hold files: a pass reads them all.
    for (const Target& t : targets_) pending_.all |= t.waiting_on.empty() && t.handle >= 0;
  }
  if (pending_.all || !pending_.domains.empty()) changed_(pending_);
  pending_ = {};
}

}  // namespace brantix::reporter
