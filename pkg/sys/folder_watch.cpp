#include "pkg/sys/folder_watch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "absl/strings/str_cat.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/errors.h"

namespace brantix::sys {

absl::Status FolderWatch::Start() {
  Stop();
  inotify_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) {
    return absl::ResourceExhaustedError(absl::StrCat("inotify_init1: ", Reason(errno)));
  }
  if (shared_ == nullptr) {
    own_ = std::make_unique<Loop>(RealClock(), wait_);
    if (absl::Status s = own_->Open(); !s.ok()) {
      own_.reset();
      inotify_.Reset();
      return s;
    }
  }
  absl::StatusOr<Loop::Id> source =
      loop().Watch(inotify_.get(), EPOLLIN, [this](uint32_t) { Readable(); });
  if (!source.ok()) {
    own_.reset();
    inotify_.Reset();
    return source.status();
  }
  // One timer for the watch's life: at the end of time until SetTimer sets it.
  const Loop::Id timer = loop().AddTimer(Clock::time_point::max(), [this] {
    std::function<void()> fire;
    {
      std::lock_guard lock(mu_);
      fire = std::move(fire_);
      fire_ = nullptr;
    }
    if (fire) fire();
    return std::optional<Loop::time_point>(Clock::time_point::max());
  });
  Loop::Id failure = on_failure_ ? loop().OnFailure(on_failure_) : 0;
  {
    std::lock_guard lock(mu_);
    source_ = *source;
    timer_ = timer;
    failure_ = failure;
  }
  if (own_ != nullptr) {
    if (absl::Status s = own_->RunOnThread(name_); !s.ok()) {
      Stop();
      return s;
    }
  }
  return absl::OkStatus();
}

void FolderWatch::Stop() {
  Loop::Id ids[3];
  {
    std::lock_guard lock(mu_);
    ids[0] = std::exchange(source_, 0);
    ids[1] = std::exchange(timer_, 0);
    ids[2] = std::exchange(failure_, 0);
  }
  // Without the lock: a callback in progress may need it.
  if (own_ != nullptr) {
    own_->Quit();
    own_.reset();
  } else if (shared_ != nullptr) {
    for (Loop::Id id : ids) {
      if (id != 0) shared_->Remove(id);
    }
  }
  std::lock_guard lock(mu_);
  watches_.clear();
  fire_ = nullptr;
  inotify_.Reset();
}

absl::StatusOr<int> FolderWatch::Add(const std::string& folder, uint32_t mask, Callback callback) {
  std::lock_guard lock(mu_);
  if (!inotify_) return absl::FailedPreconditionError("the watch is not running");
  // Watches of one folder share its descriptor: the masks add up.
  int wd = inotify_add_watch(inotify_.get(), folder.c_str(), mask | IN_MASK_ADD);
  if (wd < 0) return PathError("inotify_add_watch", folder, errno);
  int handle = next_handle_++;
  watches_[handle] = {wd, std::move(callback)};
  return handle;
}

void FolderWatch::Remove(int handle) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(handle);
  if (it == watches_.end()) return;
  int wd = it->second.wd;
  watches_.erase(it);
  // The kernel watch goes with its last user: if handles 1 and 2 share a wd, removing 1 keeps it
  // and removing 2 drops it.
  bool shared = std::any_of(watches_.begin(), watches_.end(),
                            [wd](const auto& w) { return w.second.wd == wd; });
  if (!shared && inotify_) inotify_rm_watch(inotify_.get(), wd);
}

void FolderWatch::SetTimer(std::optional<Clock::time_point> at, std::function<void()> fire) {
  Loop::Id timer = 0;
  {
    std::lock_guard lock(mu_);
    fire_ = std::move(fire);
    timer = timer_;
  }
  if (timer != 0) loop().Rearm(timer, at.value_or(Clock::time_point::max()));
}

void FolderWatch::Dispatch(const char* buf, size_t len) {
  for (size_t at = 0; at + sizeof(inotify_event) <= len;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
    // Records vary in size: the fixed header is followed by len bytes of null-padded name, so a
    // 16-byte header with len 16 puts the next record 32 bytes on.
    at += sizeof(inotify_event) + e->len;
    Event event{e->mask, e->len > 0 ? std::string_view(e->name) : std::string_view()};
    std::vector<Callback> targets;
    {
      std::lock_guard lock(mu_);
      for (const auto& [handle, w] : watches_) {
        // An overflow event carries wd -1, which matches no watch, so it is sent to all of them.
        if ((e->mask & IN_Q_OVERFLOW) || w.wd == e->wd) targets.push_back(w.callback);
      }
    }
    for (const Callback& cb : targets) cb(event);
  }
}

void FolderWatch::Readable() {
  alignas(inotify_event) char buf[64 * 1024];
  bool any = false;
  for (;;) {
    ssize_t r = read(inotify_.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // EAGAIN: drained
    any = true;
    Dispatch(buf, static_cast<size_t>(r));
  }
  if (any && on_batch_) on_batch_();
}

}  // namespace brantix::sys
