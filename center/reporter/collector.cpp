#include "center/reporter/collector.h"

#include "pkg/logx/logger.h"

namespace brantix::reporter {

Collector::Collector(std::function<std::unique_ptr<Reporter>(ctx::Context)> make,
                     const ctx::CtxPtr& parent, Options options)
    : options_(options) {
  std::tie(ctx_, cancel_) = ctx::WithCancel(parent);
  reporter_ = make(ctx::NewContext(ctx_, cancel_));
  reporter_->SetHeartbeat([this] { Touch(); });
}

Collector::~Collector() { Stop(); }

absl::Status Collector::Start() {
  if (options_.interval <= std::chrono::steady_clock::duration::zero()) {
    return absl::InvalidArgumentError("non-positive interval for the collector ticker");
  }
  Touch();
  {
    std::lock_guard lock(mu_);
    started_ = options_.clock->Now();
    running_ = true;
  }
  loop_ = std::thread([this] { Loop(); });
  return absl::OkStatus();
}

void Collector::Loop() {
  sys::Clock& clock = *options_.clock;
  const auto interval = options_.interval;
  ctx::OnDone wake(ctx_, [this] {
    std::lock_guard lock(mu_);
    wake_.notify_all();
  });
  std::unique_lock lock(mu_);
  const auto start = started_;
  auto next = start + interval;
  while (!ctx_->Done()) {
    auto now = clock.Now();
    if (now < next) {
      // With a heartbeat the wait is cut into slices, each noted as a sign of life.
      auto until = next;
      if (options_.heartbeat > std::chrono::steady_clock::duration::zero()) {
        until = std::min(next, now + options_.heartbeat);
      }
      clock.WaitUntil(lock, wake_, until);
      Touch();
      continue;
    }
    // A tick that fell due during the last pass fires now; the ones after it are dropped, and the
    // schedule stays on start + k * interval.
    next = start + ((now - start) / interval + 1) * interval;
    lock.unlock();
    if (pass_hook_) pass_hook_();
    logx::Log().Info("start to collect data");
    PassOutcome outcome = reporter_->collector();
    Touch();
    Took(outcome);
    lock.lock();
  }
  lock.unlock();
  logx::Log().Info("collector stopped");
}

void Collector::Took(const PassOutcome& outcome) {
  {
    std::lock_guard lock(mu_);
    last_ = outcome;
    if (outcome.delivered) {
      failed_in_a_row_ = 0;
      delivered_at_ = options_.clock->Now();
    } else {
      ++failed_in_a_row_;
    }
  }
  if (on_pass_) on_pass_(outcome);
}

obs::Health Collector::health() const {
  std::lock_guard lock(mu_);
  if (stopped_) return obs::Health::kStopped;
  if (!running_) return obs::Health::kStarting;
  if (failed_in_a_row_ >= 3) return obs::Health::kNotServing;
  // No delivered report for three intervals (counted from the start until the first one).
  auto since = delivered_at_.value_or(started_);
  if (options_.clock->Now() - since > 3 * options_.interval + kReportTimeout) {
    return obs::Health::kNotServing;
  }
  return obs::Health::kServing;
}

std::optional<PassOutcome> Collector::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void Collector::Stop() {
  cancel_();
  if (loop_.joinable()) loop_.join();
  std::lock_guard lock(mu_);
  stopped_ = true;
}

}  // namespace brantix::reporter
