#include "pkg/tlsx/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "absl/strings/str_cat.h"
#include "pkg/logx/logger.h"

namespace brantix::tlsx {

using logx::Log;

absl::Status Watcher::Start() {
  if (watched_.empty()) return absl::OkStatus();
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd_ < 0) return absl::InternalError(absl::StrCat("eventfd: ", std::strerror(errno)));
  // Without inotify (its limits reached) the files are still read every 30 s.
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    Log().Warn("certificate files are read every 30 s: inotify_init1 failed",
               {logx::String("error", std::strerror(errno))});
  }
  std::set<std::string> folders;
  for (const Watched& w : watched_) {
    const Files& f = w.source->files();
    for (const std::string* p : {&f.cert, &f.key, &f.ca}) {
      if (p->empty()) continue;
      size_t slash = p->rfind('/');
      folders.insert(slash == std::string::npos ? "." : slash == 0 ? "/" : p->substr(0, slash));
    }
  }
  // A folder that cannot be watched is still read every 30 s.
  for (const std::string& folder : folders) {
    if (inotify_fd_ >= 0)
      inotify_add_watch(inotify_fd_, folder.c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                            IN_ATTRIB | IN_ONLYDIR);
  }
  auto now = SystemClock::now();
  for (const Watched& w : watched_) {
    WarnExpiring(w.channel, *w.source, now);
    if (taken_) taken_(w.channel, *w.source->Current());
  }
  thread_ = std::thread([this] { Loop(); });
  return absl::OkStatus();
}

void Watcher::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
  inotify_fd_ = stop_fd_ = -1;
}

void Watcher::ReloadAll() {
  for (const Watched& w : watched_) {
    if (!w.source->Reload()) continue;
    WarnExpiring(w.channel, *w.source, SystemClock::now());
    if (taken_) taken_(w.channel, *w.source->Current());
  }
}

void Watcher::Loop() {
  constexpr int kPollMs = 30'000;  // files are read again at least this often
  constexpr int kSettleMs = 200;   // a burst of renames settles before the files are read ...
  constexpr auto kSettleMax = std::chrono::seconds(1);  // ... but changes that never stop do not
                                                        // hold the reading back for longer
  auto next_warning = SystemClock::now() + std::chrono::hours(24);
  for (;;) {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    int n = poll(fds, 2, kPollMs);
    if (n < 0 && errno == EINTR) continue;
    if (fds[0].revents != 0) return;
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      // Drain this burst and whatever follows it closely; a stop ends the wait at once.
      auto settle_end = std::chrono::steady_clock::now() + kSettleMax;
      for (;;) {
        alignas(inotify_event) char buf[4096];
        while (read(inotify_fd_, buf, sizeof buf) > 0) {
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            settle_end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        fds[0].revents = fds[1].revents = 0;
        int settle = poll(fds, 2, static_cast<int>(std::min<int64_t>(kSettleMs, left.count())));
        if (fds[0].revents != 0) return;
        if (settle <= 0 && !(settle < 0 && errno == EINTR)) break;
      }
    }
    ReloadAll();
    if (SystemClock::now() >= next_warning) {
      next_warning += std::chrono::hours(24);
      for (const Watched& w : watched_) WarnExpiring(w.channel, *w.source, SystemClock::now());
    }
  }
}

}  // namespace brantix::tlsx
