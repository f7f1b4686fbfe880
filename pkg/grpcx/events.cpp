#include "pkg/grpcx/events.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "pkg/sys/clock.h"
#include "pkg/sys/handoff.h"
#include "pkg/sys/utf8.h"

namespace brantix::grpcx {

using brantix::v1::Event;

// One Watch stream, in the manner of the health service's: its state is guarded by the log's
// lock; what it decides under the lock (write, finish) is done after the lock is let go, by the
// one who decided it.
class EventLog::Watcher final : public grpc::ServerWriteReactor<Event> {
 public:
  Watcher(EventLog& log, grpc::CallbackServerContext* context, uint64_t next,
          std::optional<Event> resync)
      : log_(log), context_(context), next_(next), resync_(std::move(resync)) {}

  struct Step {
    Watcher* watcher = nullptr;
    std::optional<grpc::Status> finish;  // else a write of resp_
  };
  // Called with log_.mu_ held.
  std::optional<Step> Next() {
    // Pinned: someone is about to cancel it, and it must not finish (and go) before.
    if (finished_ || writing_ || pins_ > 0) return std::nullopt;
    if (cancelled_) {
      finished_ = true;
      return Step{this, grpc::Status::CANCELLED};
    }
    if (resync_) {
      resp_ = *std::move(resync_);
      resync_.reset();
      writing_ = true;
      return Step{this, std::nullopt};
    }
    if (const Event* e = log_.Find(next_)) {
      resp_ = *e;
      ++next_;
      writing_ = true;
      return Step{this, std::nullopt};
    }
    if (next_ <= log_.last_seq_) {  // gone from the ring before it was read
      finished_ = true;
      ++log_.dropped_;
      return Step{this, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                     "the watcher fell behind: events it had not read are gone; "
                                     "watch again (a resync comes first)")};
    }
    if (log_.shutdown_) {
      finished_ = true;
      return Step{this, grpc::Status::OK};
    }
    return std::nullopt;
  }
  // Called with log_.mu_ held: whether the event it waits for has left the ring while its write
  // is not taken (a watcher that does not read). It is then pinned, to be cancelled (once) by
  // the caller after the lock is let go, and unpinned.
  bool Stuck(uint64_t oldest) {
    if (!writing_ || dropping_ || next_ >= oldest) return false;
    dropping_ = true;
    ++pins_;
    ++log_.dropped_;
    return true;
  }
  // Cancels a stuck stream (without the lock: gRPC may tell OnCancel at once), then unpins it.
  void Drop() {
    context_->TryCancel();
    std::optional<Step> step;
    {
      std::lock_guard lock(log_.mu_);
      --pins_;
      step = Next();
    }
    Take(step);
  }

  static void Take(const std::optional<Step>& step) {
    if (!step) return;
    sys::HandOff(step->watcher);
    if (step->finish) {
      step->watcher->Finish(*step->finish);
    } else {
      step->watcher->StartWrite(&step->watcher->resp_);
    }
  }

  void OnWriteDone(bool ok) override {
    sys::TakeOver(this);
    std::optional<Step> step;
    {
      std::lock_guard lock(log_.mu_);
      writing_ = false;
      if (!ok || dropping_) cancelled_ = true;
      step = Next();
    }
    Take(step);
  }
  void OnCancel() override {
    sys::TakeOver(this);
    std::optional<Step> step;
    {
      std::lock_guard lock(log_.mu_);
      cancelled_ = true;
      step = Next();
    }
    Take(step);
  }
  void OnDone() override {
    sys::TakeOver(this);
    {
      std::lock_guard lock(log_.mu_);
      log_.watchers_.erase(this);
    }
    delete this;
  }

 private:
  EventLog& log_;
  grpc::CallbackServerContext* const context_;
  uint64_t next_;                // the seq it writes next
  std::optional<Event> resync_;  // to write first
  Event resp_;
  bool writing_ = false, cancelled_ = false, finished_ = false, dropping_ = false;
  int pins_ = 0;
};

EventLog::EventLog(std::string run_id, size_t max_events)
    : run_id_(std::move(run_id)), max_events_(std::max<size_t>(max_events, 1)) {}

EventLog::~EventLog() = default;

const Event* EventLog::Find(uint64_t seq) const {
  if (ring_.empty() || seq < ring_.front().seq() || seq > last_seq_) return nullptr;
  return &ring_[seq - ring_.front().seq()];
}

void EventLog::Publish(Event event) {
  auto clip = [](std::string* s, size_t max) {
    if (s->size() > max) *s = sys::Clip(*s, max);
    *s = sys::ToValidUtf8(*s);
  };
  for (std::string* s : {event.mutable_kind(), event.mutable_uuid(), event.mutable_name(),
                         event.mutable_state(), event.mutable_reason(), event.mutable_call_id(),
                         event.mutable_method(), event.mutable_code()}) {
    clip(s, 256);
  }
  clip(event.mutable_detail(), 512);
  if (event.at_unix_nano() == 0) {
    event.set_at_unix_nano(
        std::chrono::duration_cast<std::chrono::nanoseconds>(sys::WallNow().time_since_epoch())
            .count());
  }
  event.set_run_id(run_id_);
  std::vector<std::optional<Watcher::Step>> steps;
  std::vector<Watcher*> stuck;
  {
    std::lock_guard lock(mu_);
    event.set_seq(++last_seq_);
    bytes_ += event.ByteSizeLong();
    ring_.push_back(std::move(event));
    while (ring_.size() > max_events_ || bytes_ > kMaxBytes) {
      bytes_ -= ring_.front().ByteSizeLong();
      ring_.pop_front();
    }
    const uint64_t oldest = ring_.front().seq();
    for (Watcher* w : watchers_) {
      if (w->Stuck(oldest)) stuck.push_back(w);
      steps.push_back(w->Next());
    }
  }
  for (const auto& step : steps) Watcher::Take(step);
  for (Watcher* w : stuck) w->Drop();  // pinned: it cannot have gone
}

grpc::ServerWriteReactor<Event>* EventLog::Watch(grpc::CallbackServerContext* context,
                                                 const brantix::v1::WatchRequest& request) {
  std::optional<Watcher::Step> step;
  Watcher* w = nullptr;
  {
    std::lock_guard lock(mu_);
    const uint64_t after = request.after_seq();
    const uint64_t oldest = ring_.empty() ? last_seq_ + 1 : ring_.front().seq();
    // Where it stopped is still here (or it missed nothing): it goes on from there.
    const bool goes_on = request.run_id() == run_id_ && after <= last_seq_ && after + 1 >= oldest;
    std::optional<Event> resync;
    if (!goes_on) {
      resync.emplace();
      resync->set_seq(last_seq_);
      resync->set_run_id(run_id_);
      resync->set_kind("resync");
      resync->set_at_unix_nano(
          std::chrono::duration_cast<std::chrono::nanoseconds>(sys::WallNow().time_since_epoch())
              .count());
    }
    w = new Watcher(*this, context, goes_on ? after + 1 : last_seq_ + 1, std::move(resync));
    sys::HandOff(w);
    watchers_.insert(w);
    step = w->Next();
  }
  Watcher::Take(step);
  return w;
}

void EventLog::Shutdown() {
  std::vector<std::optional<Watcher::Step>> steps;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    for (Watcher* w : watchers_) steps.push_back(w->Next());
  }
  for (const auto& step : steps) Watcher::Take(step);
}

uint64_t EventLog::last_seq() {
  std::lock_guard lock(mu_);
  return last_seq_;
}

size_t EventLog::kept() {
  std::lock_guard lock(mu_);
  return ring_.size();
}

int EventLog::watchers() {
  std::lock_guard lock(mu_);
  return static_cast<int>(watchers_.size());
}

uint64_t EventLog::dropped_watchers() {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace brantix::grpcx
