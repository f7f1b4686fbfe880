#include "pkg/ctx/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace brantix::ctx {

absl::Status Canceled() { return absl::CancelledError("context canceled"); }
absl::Status DeadlineExceeded() { return absl::DeadlineExceededError("context deadline exceeded"); }

class Factory {
 public:
  static std::pair<CtxPtr, CancelFunc> Make(const CtxPtr& parent,
                                            std::optional<Clock::time_point> deadline,
                                            Probe probe) {
    if (parent && parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) {
      deadline = parent->deadline_;
    }
    CtxPtr child(new Ctx(parent, deadline, std::move(probe)));
    if (parent) {
      absl::Status parent_err;
      {
        std::lock_guard lock(parent->mu_);
        parent_err = parent->err_;
        if (parent_err.ok()) {
          auto& kids = parent->children_;
          kids.erase(std::remove_if(kids.begin(), kids.end(),
                                    [](const std::weak_ptr<Ctx>& w) { return w.expired(); }),
                     kids.end());
          kids.push_back(child);
        }
      }
      if (!parent_err.ok()) child->Finish(parent_err);
    }
    std::weak_ptr<Ctx> weak = child;
    CancelFunc cancel = [weak] {
      if (auto c = weak.lock()) c->Finish(Canceled());
    };
    return {child, cancel};
  }
};

Ctx::Ctx(std::shared_ptr<Ctx> parent, std::optional<Clock::time_point> deadline, Probe probe)
    : parent_(std::move(parent)),
      deadline_(deadline),
      probe_(std::move(probe)),
      polled_(probe_ != nullptr || (parent_ && parent_->polled_)) {}

Ctx::~Ctx() {
  if (event_fd_ >= 0) close(event_fd_);
}

absl::Status Ctx::Err() {
  {
    std::lock_guard lock(mu_);
    if (!err_.ok()) return err_;
  }
  if (parent_) {
    absl::Status parent_err = parent_->Err();
    if (!parent_err.ok()) {
      Finish(parent_err);
      return parent_err;
    }
  }
  if (deadline_ && Clock::now() >= *deadline_) {
    Finish(DeadlineExceeded());
  } else if (probe_) {
    absl::Status probed = probe_();
    if (!probed.ok()) Finish(probed);
  }
  std::lock_guard lock(mu_);
  return err_;
}

void Ctx::Finish(const absl::Status& why) {
  std::vector<std::weak_ptr<Ctx>> children;
  {
    std::lock_guard lock(mu_);
    if (!err_.ok()) return;
    err_ = why;
    children.swap(children_);
    if (event_fd_ >= 0) {
      uint64_t one = 1;
      while (write(event_fd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }
  cv_.notify_all();
  for (auto& w : children) {
    if (auto c = w.lock()) c->Finish(why);
  }
}

bool Ctx::WaitUntil(Clock::time_point until) {
  if (deadline_) until = std::min(until, *deadline_);
  for (;;) {
    if (!Err().ok()) return true;
    auto now = Clock::now();
    if (now >= until) return !Err().ok();
    auto next = until;
    if (polled_) next = std::min(next, now + std::chrono::milliseconds(50));
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, next, [this] { return !err_.ok(); });
  }
}

int Ctx::NotifyFd() {
  std::lock_guard lock(mu_);
  if (event_fd_ < 0) {
    event_fd_ = eventfd(err_.ok() ? 0 : 1, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return event_fd_;
}

CtxPtr Background() {
  static const CtxPtr root = Factory::Make(nullptr, std::nullopt, nullptr).first;
  return root;
}

std::pair<CtxPtr, CancelFunc> WithCancel(const CtxPtr& parent) {
  return Factory::Make(parent, std::nullopt, nullptr);
}

std::pair<CtxPtr, CancelFunc> WithDeadline(const CtxPtr& parent, Clock::time_point deadline) {
  return Factory::Make(parent, deadline, nullptr);
}

std::pair<CtxPtr, CancelFunc> WithTimeout(const CtxPtr& parent, Clock::duration timeout) {
  return Factory::Make(parent, Clock::now() + timeout, nullptr);
}

std::pair<CtxPtr, CancelFunc> WithProbe(const CtxPtr& parent, Probe probe,
                                        std::optional<Clock::time_point> deadline) {
  return Factory::Make(parent, deadline, std::move(probe));
}

Context NewContext(CtxPtr ctx, CancelFunc cancel) {
  return Context{std::move(ctx), std::move(cancel)};
}

}  // namespace brantix::ctx
