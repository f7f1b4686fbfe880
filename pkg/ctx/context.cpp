#include "pkg/ctx/context.h"

#include <algorithm>

namespace brantix::ctx {

absl::Status Canceled() { return absl::CancelledError("context canceled"); }
absl::Status DeadlineExceeded() { return absl::DeadlineExceededError("context deadline exceeded"); }

class Factory {
 public:
  static std::pair<CtxPtr, CancelFunc> Make(const CtxPtr& parent,
                                            std::optional<Clock::time_point> deadline,
                                            sys::Clock* clock = nullptr) {
    // A parent's deadline is not copied: Deadline() and Err() ask the parent, whose deadline
    // may move.
    if (clock == nullptr) clock = parent ? parent->clock_ : &sys::RealClock();
    CtxPtr child(new Ctx(parent, deadline, clock));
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
      if (!parent_err.ok()) child->Finish(parent_err, false);
    }
    std::weak_ptr<Ctx> weak = child;
    CancelFunc cancel = [weak] {
      if (auto c = weak.lock()) c->Finish(Canceled(), true);
    };
    return {child, cancel};
  }
};

Ctx::Ctx(std::shared_ptr<Ctx> parent, std::optional<Clock::time_point> deadline, sys::Clock* clock)
    : parent_(std::move(parent)), clock_(clock), deadline_(deadline) {}

absl::Status Ctx::Err() {
  {
    std::lock_guard lock(mu_);
    if (!err_.ok()) return err_;
  }
  if (parent_) {
    absl::Status parent_err = parent_->Err();
    if (!parent_err.ok()) {
      Finish(parent_err, false);
      return parent_err;
    }
  }
  std::optional<Clock::time_point> own;
  {
    std::lock_guard lock(mu_);
    own = deadline_;
  }
  if (own && clock_->Now() >= *own) Finish(DeadlineExceeded(), false);
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<Clock::time_point> Ctx::Deadline() const {
  std::optional<Clock::time_point> d;
  {
    std::lock_guard lock(mu_);
    d = deadline_;
  }
  if (parent_) {
    std::optional<Clock::time_point> p = parent_->Deadline();
    if (p && (!d || *p < *d)) d = p;
  }
  return d;
}

void Ctx::Postpone(std::optional<Clock::time_point> deadline) {
  if (!Err().ok()) return;
  std::lock_guard lock(mu_);
  if (!err_.ok() || !deadline_) return;
  if (!deadline || *deadline > *deadline_) deadline_ = deadline;
}

void Ctx::Finish(const absl::Status& why, bool cancelled) {
  std::vector<std::weak_ptr<Ctx>> children;
  std::list<Callback*> callbacks;
  {
    std::lock_guard lock(mu_);
    if (!err_.ok()) return;
    err_ = why;
    children.swap(children_);
    // Only a cancellation takes the callbacks; a deadline leaves them registered without running
    // them, so a waiter such as Watch bounds its own poll by the deadline.
    if (cancelled) {
      callbacks.swap(callbacks_);
      for (Callback* c : callbacks) c->runner = std::this_thread::get_id();
    }
  }
  cv_.notify_all();
  for (Callback* c : callbacks) {
    c->fn();
    {
      // Setting ran is the last access to c: a waiting ~OnDone may return and free it once the
      // lock is released.
      std::lock_guard lock(mu_);
      c->ran = true;
    }
    cv_.notify_all();
  }
  for (auto& w : children) {
    if (auto c = w.lock()) c->Finish(why, cancelled);
  }
}

bool Ctx::WaitUntil(Clock::time_point until) {
  for (;;) {
    if (!Err().ok()) return true;
    if (clock_->Now() >= until) return !Err().ok();
    // Up to the deadline as it is now: one that moved later is seen at the next turn.
    Clock::time_point limit = until;
    if (std::optional<Clock::time_point> d = Deadline()) limit = std::min(limit, *d);
    std::unique_lock lock(mu_);
    if (err_.ok()) clock_->WaitUntil(lock, cv_, limit);
  }
}

OnDone::OnDone(const CtxPtr& ctx, std::function<void()> fn) : ctx_(ctx) {
  callback_.fn = std::move(fn);
  // An ancestor that ended by its deadline is noticed here, so a done context runs fn at once.
  if (ctx_->Err().ok()) {
    std::lock_guard lock(ctx_->mu_);
    if (ctx_->err_.ok()) {
      ctx_->callbacks_.push_back(&callback_);
      registered_ = true;
      return;
    }
  }
  callback_.fn();
}

OnDone::~OnDone() {
  if (!registered_) return;
  std::unique_lock lock(ctx_->mu_);
  auto it = std::find(ctx_->callbacks_.begin(), ctx_->callbacks_.end(), &callback_);
  if (it != ctx_->callbacks_.end()) {
    ctx_->callbacks_.erase(it);
    return;
  }
  // Finish has taken it: wait until it has run, unless this is the thread running it.
  if (callback_.runner == std::this_thread::get_id()) return;
  ctx_->cv_.wait(lock, [this] { return callback_.ran; });
}

CtxPtr Background() {
  static const CtxPtr root = Factory::Make(nullptr, std::nullopt).first;
  return root;
}

CtxPtr Root(sys::Clock& clock) { return Factory::Make(nullptr, std::nullopt, &clock).first; }

std::pair<CtxPtr, CancelFunc> WithCancel(const CtxPtr& parent) {
  return Factory::Make(parent, std::nullopt);
}

std::pair<CtxPtr, CancelFunc> WithDeadline(const CtxPtr& parent, Clock::time_point deadline) {
  return Factory::Make(parent, deadline);
}

std::pair<CtxPtr, CancelFunc> WithTimeout(const CtxPtr& parent, Clock::duration timeout) {
  // The timeout counts from the parent's clock, which the child inherits, so parent must not be
  // null here.
  return Factory::Make(parent, parent->clock().Now() + timeout);
}

Movable WithMovableDeadline(const CtxPtr& parent, std::optional<Clock::time_point> deadline) {
  auto [ctx, cancel] = Factory::Make(parent, deadline);
  std::weak_ptr<Ctx> weak = ctx;
  return {ctx, cancel, [weak](std::optional<Clock::time_point> d) {
            if (auto c = weak.lock()) c->Postpone(d);
          }};
}

Context NewContext(CtxPtr ctx, CancelFunc cancel) {
  return Context{std::move(ctx), std::move(cancel)};
}

}  // namespace brantix::ctx
