#include "pkg/sys/folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "absl/strings/str_cat.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/thread.h"

namespace brantix::sys {

absl::Status FolderWatch::Start() {
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  inotify_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) {
    return absl::ResourceExhaustedError(absl::StrCat("inotify_init1: ", Reason(errno)));
  }
  stop_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!stop_) {
    inotify_.Reset();
    return absl::ResourceExhaustedError(absl::StrCat("eventfd: ", Reason(errno)));
  }
  absl::StatusOr<std::thread> t = StartThread(name_, [this] { Loop(); });
  if (!t.ok()) {
    inotify_.Reset();
    stop_.Reset();
    return t.status();
  }
  thread_ = *std::move(t);
  return absl::OkStatus();
}

void FolderWatch::Stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(stop_.get(), &one, sizeof one);
    }
    thread_.join();
  }
  std::lock_guard lock(mu_);
  watches_.clear();
  inotify_.Reset();
  stop_.Reset();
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
  bool shared = std::any_of(watches_.begin(), watches_.end(),
                            [wd](const auto& w) { return w.second.wd == wd; });
  if (!shared && inotify_) inotify_rm_watch(inotify_.get(), wd);
}

void FolderWatch::SetTimer(std::optional<Clock::time_point> at, std::function<void()> fire) {
  {
    std::lock_guard lock(mu_);
    timer_ = at;
    fire_ = std::move(fire);
  }
  if (std::this_thread::get_id() != thread_.get_id()) Wake();
}

void FolderWatch::Wake() {
  // Stop adds 1 to the event's counter, a timer change 2: an odd count read means stop.
  uint64_t two = 2;
  std::lock_guard lock(mu_);
  if (stop_) [[maybe_unused]]
    ssize_t n = write(stop_.get(), &two, sizeof two);
}

void FolderWatch::Dispatch(const char* buf, size_t len) {
  for (size_t at = 0; at + sizeof(inotify_event) <= len;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
    at += sizeof(inotify_event) + e->len;
    Event event{e->mask, e->len > 0 ? std::string_view(e->name) : std::string_view()};
    std::vector<Callback> targets;
    {
      std::lock_guard lock(mu_);
      for (const auto& [handle, w] : watches_) {
        if ((e->mask & IN_Q_OVERFLOW) || w.wd == e->wd) targets.push_back(w.callback);
      }
    }
    for (const Callback& cb : targets) cb(event);
  }
}

void FolderWatch::Loop() {
  alignas(inotify_event) char buf[64 * 1024];
  bool failing = false;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(mu_);
      if (timer_) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*timer_ - sys::SteadyNow()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
      }
    }
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    int n = poll_(fds, 2, timeout);
    if (n < 0 && errno != EINTR) {
      const int err = errno;
      if (!failing && on_failure_)
        on_failure_(absl::UnavailableError(absl::StrCat("poll: ", Reason(err))));
      failing = true;
      std::this_thread::sleep_for(kRetry);
      std::lock_guard lock(mu_);
      if (stopping_) return;
      continue;
    }
    if (failing && on_failure_) on_failure_(absl::OkStatus());
    failing = false;
    if (n > 0 && (fds[1].revents & POLLIN)) {
      uint64_t v = 0;
      [[maybe_unused]] ssize_t r = read(stop_.get(), &v, sizeof v);
      if (v % 2 == 1) return;  // Stop writes 1; a timer change writes 2
    }
    if (n > 0 && (fds[0].revents & POLLIN)) {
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
    std::function<void()> fire;
    {
      std::lock_guard lock(mu_);
      if (timer_ && sys::SteadyNow() >= *timer_) {
        timer_.reset();
        fire = std::move(fire_);
      }
    }
    if (fire) fire();
  }
}

}  // namespace brantix::sys
