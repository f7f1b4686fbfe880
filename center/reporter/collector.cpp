/*
 * Runs the reporter's passes on one thread, by interval and, with on-change set, also at the
 * start, after changes and as retries. Start sets the first due time and starts Loop, which sleeps
 * until the earliest one, makes a pass with mu_ released and hands the outcome to Took, from which
 * the health is worked out. Changed, SetInterval and SetOnChange alter state under mu_ and wake
 * the loop, which then works out its due times afresh. Stop cancels the context and joins the
 * thread.
 */
#include "center/reporter/collector.h"

#include <algorithm>
#include <random>

#include "pkg/logx/logger.h"
#include "pkg/sys/thread.h"

namespace brantix::reporter {

Collector::Collector(const MakeReporter& make, const ctx::CtxPtr& parent, const Options& options)
    : options_(options),
      interval_(options.interval),
      on_change_(options.on_change),
      random_(options.random) {
  std::tie(ctx_, cancel_) = ctx::WithCancel(parent);
  reporter_ = make(ctx::NewContext(ctx_, cancel_), [this] { Touch(); });
  if (!random_) {
    random_ = [gen = std::mt19937_64(std::random_device{}()),
               dist = std::uniform_real_distribution<double>(0, 1)]() mutable { return dist(gen); };
  }
}

// Has a mutex of its own because the default generator changes state at each draw, and because
// Start and SetInterval call this while holding mu_: taking mu_ here would deadlock.
double Collector::Random() {
  std::lock_guard lock(random_mu_);
  return random_();
}

Collector::~Collector() { Stop(); }

absl::Status Collector::Start() {
  if (interval_ <= std::chrono::steady_clock::duration::zero()) {
    return absl::InvalidArgumentError("non-positive interval for the collector ticker");
  }
  Touch();
  {
    std::lock_guard lock(mu_);
    started_ = options_.clock->Now();
    running_ = true;
    next_ = started_ + options_.phase.value_or(Phase(interval_, Random()));
  }
  absl::StatusOr<std::thread> t = sys::StartThread("brantix-collect", [this] { Loop(); });
  if (!t.ok()) {
    std::lock_guard lock(mu_);
    running_ = false;
    return t.status();
  }
  loop_ = *std::move(t);
  return absl::OkStatus();
}

void Collector::Loop() {
  sys::Clock& clock = *options_.clock;
  // Notifying under mu_ keeps the end of the context from slipping in between the loop's check of
  // Done and its wait, which would leave it asleep.
  ctx::OnDone wake(ctx_, [this] {
    std::lock_guard lock(mu_);
    wake_.notify_all();
  });
  constexpr sys::Clock::time_point kNever = sys::Clock::time_point::max();
  std::unique_lock lock(mu_);
  bool at_start = options_.on_change;  // as started: a reload later does not make a start pass
  auto retry_at = kNever;
  sys::Clock::duration backoff = kFirstRetry;
  auto last_change_pass = sys::Clock::time_point::min();
  // Until when the service asked for no report (pushback): retries and passes for changes wait.
  auto quiet_until = sys::Clock::time_point::min();
  while (!ctx_->Done()) {
    auto now = clock.Now();
    const auto interval = interval_;
    const bool on_change = on_change_;
    if (!on_change) retry_at = kNever;
    auto change_due = kNever;
    if (on_change && change_since_) {
      // Due once the settling time, the gap since the last change pass and any pause are all over.
      // change_since_ is the first change not yet taken up, so a steady stream of changes cannot
      // keep putting the pass off.
      change_due = std::max({*change_since_ + kSettle,
                             last_change_pass == sys::Clock::time_point::min()
                                 ? *change_since_
                                 : last_change_pass + kChangeGap,
                             quiet_until});
    }
    const char* trigger = nullptr;
    if (at_start) {
      trigger = "start";
    } else if (now >= next_) {
      trigger = "interval";
    } else if (now >= retry_at) {
      trigger = "retry";
    } else if (now >= change_due) {
      trigger = "change";
    }
    if (trigger == nullptr) {
      // With a heartbeat the wait is cut into slices, each noted as a sign of life.
      auto until = std::min({next_, retry_at, change_due});
      if (options_.heartbeat > std::chrono::steady_clock::duration::zero()) {
        until = std::min(until, now + options_.heartbeat);
      }
      clock.WaitUntil(lock, wake_, until);
      Touch();
      continue;
    }
    // For the step of next_ below: with a 60 s interval, next_ at 100 s and now at 250 s, it adds
    // (150 / 60 + 1) * 60 = 180 s, so the next tick is at 280 s.
    at_start = false;
    // A tick that fell due during the last pass fires now; the ones after it are dropped, and the
    // schedule keeps its phase.
    if (now >= next_) next_ += ((now - next_) / interval + 1) * interval;
    std::optional<sys::Clock::duration> change_age;
    if (change_since_) change_age = now - *change_since_;
    change_since_.reset();
    // A pass for changes that named their domains observes only those; every other pass reads
    // the whole host (and so covers every change seen before it starts).
    std::optional<std::set<std::string>> only;
    if (std::string_view(trigger) == "change" && !changed_.all) only = std::move(changed_.domains);
    // Cleared before the lock goes, so a change reported during the pass is kept for a later one.
    // If this pass fails, its retry reads the whole host and needs no names.
    changed_ = {};
    if (std::string_view(trigger) == "change") last_change_pass = now;
    lock.unlock();
    if (pass_hook_) pass_hook_();
    if (on_change) {
      logx::Log().Info("start to collect data", {logx::String("trigger", trigger)});
    } else {
      logx::Log().Info("start to collect data");
    }
    PassOutcome outcome = reporter_->collector(only ? &*only : nullptr);
    outcome.trigger = trigger;
    outcome.change_age = change_age;
    if (on_change) {
      if (outcome.delivered) {
        retry_at = kNever;
        backoff = kFirstRetry;
      } else {
        // The factor lies between 0.75 and 1.25, so a backoff of 10 s waits 7.5 to 12.5 s.
        auto wait =
            std::chrono::duration_cast<sys::Clock::duration>(backoff * (0.75 + 0.5 * Random()));
        // A service that asks for a pause gets it, but never longer than an interval.
        if (outcome.pushback) {
          // Cut down in milliseconds first, so that a huge pause cannot overflow in a finer clock
          // unit. With an interval of 60 s, a pause of 600 s becomes 60 s.
          const auto asked = std::min<sys::Clock::duration>(
              std::chrono::duration_cast<sys::Clock::duration>(
                  std::min(*outcome.pushback,
                           std::chrono::duration_cast<std::chrono::milliseconds>(interval))),
              interval);
          quiet_until = clock.Now() + asked;
          wait = std::max<sys::Clock::duration>(wait, asked);
        }
        retry_at = clock.Now() + wait;
        backoff = std::min<sys::Clock::duration>(backoff * 2, interval);
      }
    }
    Touch();
    Took(outcome);
    lock.lock();
  }
  lock.unlock();
  logx::Log().Info("collector stopped");
}

// A zero or negative interval is ignored, as Loop divides by it. The schedule starts afresh from
// now, and the wake lets a loop asleep until the old time see the new one.
void Collector::SetInterval(std::chrono::steady_clock::duration interval) {
  if (interval <= std::chrono::steady_clock::duration::zero()) return;
  std::lock_guard lock(mu_);
  interval_ = interval;
  next_ = options_.clock->Now() + Phase(interval, Random());
  wake_.notify_all();
}

void Collector::SetOnChange(bool on) {
  std::lock_guard lock(mu_);
  on_change_ = on;
  wake_.notify_all();
}

// The caller holds mu_. The first match wins: stopped, starting, three failures in a row, no
// delivery for too long, else serving.
obs::Health Collector::HealthLocked(std::string* reason) const {
  auto say = [reason](std::string why) {
    if (reason != nullptr) *reason = std::move(why);
  };
  if (stopped_) return say("stopped"), obs::Health::kStopped;
  if (!running_) return say("starting"), obs::Health::kStarting;
  auto failure = [this] {
    if (!last_ || last_->delivered) return std::string();
    std::string why = last_->failed_step;
    if (!last_->error.empty()) why += ": " + last_->error;
    return why;
  };
  if (failed_in_a_row_ >= 3) {
    if (reason != nullptr) {
      *reason = std::to_string(failed_in_a_row_) + " passes in a row failed: " + failure();
    }
    return obs::Health::kNotServing;
  }
  // No delivered report for three intervals (counted from the start until the first one).
  auto since = delivered_at_.value_or(started_);
  auto age = options_.clock->Now() - since;
  if (age > 3 * interval_ + kReportTimeout) {
    if (reason != nullptr) {
      *reason = "no report delivered for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) +
                " s (three intervals)";
      if (std::string why = failure(); !why.empty()) *reason += "; the last pass failed: " + why;
    }
    return obs::Health::kNotServing;
  }
  say("");
  return obs::Health::kServing;
}

Collector::Standing Collector::Now() const {
  std::lock_guard lock(mu_);
  Standing s;
  s.health = HealthLocked(&s.reason);
  s.failed_in_a_row = failed_in_a_row_;
  s.last = last_;
  return s;
}

std::chrono::steady_clock::duration Collector::interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

void Collector::Changed(const HostChanges& what) {
  std::lock_guard lock(mu_);
  // Only the first change since the last pass began sets the time. Once a change concerns the
  // whole host, names are no longer gathered.
  if (!change_since_) change_since_ = options_.clock->Now();
  changed_.all |= what.all;
  if (!changed_.all) changed_.domains.insert(what.domains.begin(), what.domains.end());
  wake_.notify_all();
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
  // Called after mu_ is released, so the callback may ask for Now or Last without a deadlock.
  if (on_pass_) on_pass_(outcome);
}

obs::Health Collector::health() const {
  std::lock_guard lock(mu_);
  return HealthLocked(nullptr);
}

std::optional<PassOutcome> Collector::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

// The join comes before the lock, since Loop needs mu_ to finish. It waits for a pass under way,
// so this must not be called from the loop's own thread, which includes on_pass_. A second call
// finds nothing to join.
void Collector::Stop() {
  cancel_();
  if (loop_.joinable()) loop_.join();
  std::lock_guard lock(mu_);
  stopped_ = true;
}

}  // namespace brantix::reporter
