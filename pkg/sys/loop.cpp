#include "pkg/sys/loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "absl/strings/str_cat.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/thread.h"

namespace brantix::sys {

Loop::~Loop() { Quit(); }

absl::Status Loop::Open() {
  epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return absl::ResourceExhaustedError(absl::StrCat("epoll_create1: ", Reason(errno)));
  wake_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_) {
    epoll_.Reset();
    return absl::ResourceExhaustedError(absl::StrCat("eventfd: ", Reason(errno)));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // the wake-up: no source has id 0
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
    const int err = errno;
    epoll_.Reset();
    wake_.Reset();
    return absl::ResourceExhaustedError(absl::StrCat("epoll_ctl: ", Reason(err)));
  }
  return absl::OkStatus();
}

absl::Status Loop::RunOnThread(std::string_view name) {
  absl::StatusOr<std::thread> t = StartThread(name, [this] { Run(); });
  if (!t.ok()) return t.status();
  thread_ = *std::move(t);
  return absl::OkStatus();
}

void Loop::Quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  Wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Loop::InLoop() const {
  std::lock_guard lock(mu_);
  return loop_thread_ == std::this_thread::get_id();
}

void Loop::Wake() {
  uint64_t one = 1;
  if (wake_) [[maybe_unused]]
    ssize_t n = write(wake_.get(), &one, sizeof one);
}

absl::StatusOr<Loop::Id> Loop::Watch(int fd, uint32_t events, std::function<void(uint32_t)> ready) {
  std::lock_guard lock(mu_);
  const Id id = next_id_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return absl::ResourceExhaustedError(absl::StrCat("epoll_ctl: ", Reason(errno)));
  }
  sources_[id] = {.fd = fd,
                  .ready = std::make_shared<std::function<void(uint32_t)>>(std::move(ready)),
                  .at = std::nullopt,
                  .armed = 0,
                  .fire = nullptr,
                  .failed = nullptr};
  return id;
}

Loop::Id Loop::AddTimer(time_point at, Fire fire) {
  Id id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    sources_[id] = {.fd = -1,
                    .ready = nullptr,
                    .at = at,
                    .armed = 0,
                    .fire = std::make_shared<Fire>(std::move(fire)),
                    .failed = nullptr};
  }
  Wake();  // the wait may have to end sooner
  return id;
}

Loop::Id Loop::OnFailure(std::function<void(const absl::Status&)> failed) {
  std::lock_guard lock(mu_);
  const Id id = next_id_++;
  sources_[id] = {
      .fd = -1,
      .ready = nullptr,
      .at = std::nullopt,
      .armed = 0,
      .fire = nullptr,
      .failed = std::make_shared<std::function<void(const absl::Status&)>>(std::move(failed))};
  return id;
}

void Loop::Rearm(Id timer, time_point at) {
  {
    std::lock_guard lock(mu_);
    auto it = sources_.find(timer);
    if (it == sources_.end() || !it->second.fire) return;
    it->second.at = at;
    ++it->second.armed;
  }
  Wake();
}

void Loop::Remove(Id id) {
  std::unique_lock lock(mu_);
  auto it = sources_.find(id);
  if (it == sources_.end()) return;
  if (it->second.fd >= 0) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
  sources_.erase(it);
  if (loop_thread_ == std::this_thread::get_id()) return;
  idle_.wait(lock, [&] { return running_ != id; });
}

void Loop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  Wake();
}

template <typename F>
void Loop::AsSource(F&& fn) {
  fn();
  std::lock_guard lock(mu_);
  running_ = 0;
  idle_.notify_all();
}

void Loop::RunPosted() {
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lock(mu_);
    now.swap(posted_);
  }
  for (auto& fn : now) fn();
}

void Loop::RunTimers() {
  const time_point now = clock_.Now();
  std::vector<std::pair<time_point, Id>> due;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sources_) {
      if (s.at && *s.at <= now) due.emplace_back(*s.at, id);
    }
  }
  std::sort(due.begin(), due.end());  // in the order of their times
  for (const auto& [at, id] : due) {
    std::shared_ptr<Fire> fire;
    uint64_t armed = 0;
    {
      std::lock_guard lock(mu_);
      auto it = sources_.find(id);
      if (it == sources_.end() || !it->second.at || *it->second.at > now) continue;
      fire = it->second.fire;
      armed = it->second.armed;
      running_ = id;
    }
    std::optional<time_point> next;
    AsSource([&] { next = (*fire)(); });
    std::lock_guard lock(mu_);
    auto it = sources_.find(id);
    if (it == sources_.end() || it->second.armed != armed) continue;  // removed, or set anew
    if (next) {
      it->second.at = next;
    } else {
      sources_.erase(it);
    }
  }
}

void Loop::TellFailure(const absl::Status& s) {
  std::vector<std::pair<Id, std::shared_ptr<std::function<void(const absl::Status&)>>>> told;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, src] : sources_) {
      if (src.failed) told.emplace_back(id, src.failed);
    }
  }
  for (const auto& entry : told) {
    {
      std::lock_guard lock(mu_);
      if (sources_.count(entry.first) == 0) continue;
      running_ = entry.first;
    }
    AsSource([&] { (*entry.second)(s); });
  }
}

int Loop::Timeout() {
  std::lock_guard lock(mu_);
  if (!posted_.empty() || quit_) return 0;
  std::optional<time_point> first;
  for (const auto& [id, s] : sources_) {
    if (s.at && (!first || *s.at < *first)) first = s.at;
  }
  if (!first) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - clock_.Now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

void Loop::Run() {
  {
    std::lock_guard lock(mu_);
    loop_thread_ = std::this_thread::get_id();
  }
  bool failing = false;
  epoll_event events[64];
  for (;;) {
    RunPosted();
    RunTimers();
    {
      std::lock_guard lock(mu_);
      if (quit_) break;
    }
    // After a failure the wait is tried without blocking, so that its recovery is told at once.
    int n = wait_(epoll_.get(), events, std::size(events), failing ? 0 : Timeout());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      if (!failing) TellFailure(absl::UnavailableError(absl::StrCat("epoll_wait: ", Reason(err))));
      failing = true;
      std::this_thread::sleep_for(kRetry);
      continue;
    }
    if (failing) TellFailure(absl::OkStatus());
    failing = false;
    for (int i = 0; i < n; ++i) {
      const Id id = events[i].data.u64;
      if (id == 0) {
        uint64_t v = 0;
        [[maybe_unused]] ssize_t r = read(wake_.get(), &v, sizeof v);
        continue;
      }
      std::shared_ptr<std::function<void(uint32_t)>> ready;
      {
        std::lock_guard lock(mu_);
        auto it = sources_.find(id);
        if (it == sources_.end() || !it->second.ready) continue;  // removed meanwhile
        ready = it->second.ready;
        running_ = id;
      }
      AsSource([&] { (*ready)(events[i].events); });
    }
  }
  std::lock_guard lock(mu_);
  loop_thread_ = {};
}

}  // namespace brantix::sys
