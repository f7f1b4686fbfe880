#include "center/reporter/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "pkg/sys/errors.h"

namespace brantix::reporter {
namespace {

constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR;

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

HostWatch::HostWatch(std::vector<std::string> folders, std::function<void()> changed)
    : changed_(std::move(changed)) {
  for (std::string& f : folders) {
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    targets_.push_back({std::move(f), -1, ""});
  }
}

absl::Status HostWatch::Start() {
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) return absl::UnavailableError(absl::StrCat("inotify_init1: ", sys::Reason(errno)));
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    int err = errno;
    close(inotify_fd_);
    inotify_fd_ = -1;
    return absl::UnavailableError(absl::StrCat("eventfd: ", sys::Reason(err)));
  }
  Rearm();
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    close(inotify_fd_);
    close(stop_fd_);
    inotify_fd_ = stop_fd_ = -1;
    return absl::ResourceExhaustedError(absl::StrCat("cannot start a thread: ", e.what()));
  }
  return absl::OkStatus();
}

void HostWatch::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
  inotify_fd_ = stop_fd_ = -1;
}

void HostWatch::Rearm() {
  for (int wd : watches_) inotify_rm_watch(inotify_fd_, wd);
  watches_.clear();
  // Several targets may share a watch (one parent): masks add up.
  auto add = [this](const std::string& path, uint32_t mask) {
    int wd = inotify_add_watch(inotify_fd_, path.c_str(), mask | IN_MASK_ADD);
    if (wd >= 0) watches_.insert(wd);
    return wd;
  };
  for (Target& t : targets_) {
    t.wd = -1;
    t.waiting_on.clear();
    // A folder on the way may appear between the two tries below: then the walk starts again,
    // so that its creation is never missed.
    for (int attempt = 0; attempt < 16 && t.wd < 0; ++attempt) {
      t.wd = add(t.path, kFolderEvents);
      if (t.wd >= 0) break;
      std::string below = t.path;
      for (std::string p = Parent(t.path); !p.empty(); below = p, p = p == "/" ? "" : Parent(p)) {
        t.wd = add(p, kParentEvents);
        if (t.wd >= 0) {
          t.waiting_on = p;
          break;
        }
      }
      if (t.wd >= 0 && access(below.c_str(), F_OK) == 0) {
        t.wd = -1;  // it is there now: look again
        t.waiting_on.clear();
      }
    }
  }
}

bool HostWatch::Handle(const char* buf, size_t len) {
  bool change = false, rearm = false;
  for (size_t at = 0; at + sizeof(inotify_event) <= len;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
    at += sizeof(inotify_event) + e->len;
    std::string_view name = e->len > 0 ? std::string_view(e->name) : std::string_view();
    if (e->mask & IN_Q_OVERFLOW) {  // events were lost: anything may have happened
      change = rearm = true;
      continue;
    }
    for (const Target& t : targets_) {
      if (t.wd != e->wd) continue;
      if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        change = rearm = true;  // the folder (or the parent waited on) went away
      } else if (t.waiting_on.empty()) {
        change |= name.ends_with(".xml");
      } else if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO))) {
        // A folder on the way to the target appeared: watch as far down as exists now.
        std::string below = t.waiting_on == "/" ? "" : t.waiting_on;
        std::string created = below + "/" + std::string(name);
        if (t.path == created || t.path.starts_with(created + "/")) rearm = true;
      }
    }
  }
  if (rearm) {
    Rearm();
    // A folder that appeared may already hold files: a pass reads them.
    for (const Target& t : targets_) change |= t.waiting_on.empty() && t.wd >= 0;
  }
  return change;
}

void HostWatch::Loop() {
  alignas(inotify_event) char buf[64 * 1024];
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (true) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    bool change = false;
    while (true) {
      ssize_t r = read(inotify_fd_, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;  // EAGAIN: drained
      change |= Handle(buf, static_cast<size_t>(r));
    }
    if (change) changed_();
  }
}

}  // namespace brantix::reporter
