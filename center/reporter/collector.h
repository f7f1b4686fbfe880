#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "center/reporter/reporter.h"
#include "center/reporter/watch.h"
#include "pkg/obs/obs.h"
#include "pkg/sys/clock.h"

namespace brantix::reporter {

// The collector as a component of the agent: its loop of passes, and its health from their
// outcomes.
//
// The loop runs a pass on a fixed schedule (start + phase + k * interval), the phase drawn at
// random within the first interval so that agents started together do not report in step;
// ticks missed during a long pass merge into one pass that runs at once. It ends when
// Stop is called (cutting a pass in progress short: the reporter's context is a child of the
// collector's own) or the context the reporter was given ends.
//
// Following changes (Options::on_change), it also runs a pass at once at Start; a pass soon
// after Changed is called (the first change waits kSettle for those that come with it, and
// passes for changes start at least kChangeGap apart, so a burst or a flapping domain costs
// little more than one pass a second, and a change right after a pass still reaches the service
// within a second); and, after a pass that did not deliver its report, another one after 1 s,
// doubling up to the interval, each wait drawn within +/-25 % (so that agents that lost the same
// service do not come back in step), and never sooner than the service asked (pushback, at most
// an interval; passes for changes wait for it too). The schedule of interval passes stays as it is.
// A pass for changes that named their domains observes only those (the reporter keeps the rest as
// last observed); every other pass observes the whole host.
//
// SERVING until three passes in a row have failed to deliver their report, or the last
// delivered report is older than three intervals (counted from the start until the first one);
// NOT_SERVING then, until the next delivered report.
class Collector : public obs::Component {
 public:
  struct Options {
    std::chrono::steady_clock::duration interval;
    // The loop shows it is alive at least this often (0: only at each pass).
    std::chrono::steady_clock::duration heartbeat{};
    sys::Clock* clock = &sys::RealClock();
    bool on_change = false;
    // A number drawn uniformly from [0, 1), for the spread of the retries and the phase.
    std::function<double()> random = nullptr;
    // The first interval pass this long after Start (absent: drawn within the first interval).
    std::optional<std::chrono::steady_clock::duration> phase = std::nullopt;
  };
  static constexpr std::chrono::milliseconds kSettle{100};
  static constexpr std::chrono::milliseconds kChangeGap{800};
  static constexpr std::chrono::milliseconds kFirstRetry{1000};
  // Builds the reporter under the context the collector gives it, with the collector's heartbeat.
  using MakeReporter =
      std::function<std::unique_ptr<Reporter>(ctx::Context, std::function<void()> heartbeat)>;
  Collector(const MakeReporter& make, const ctx::CtxPtr& parent, const Options& options);
  ~Collector() override;

  std::string_view Name() const override { return "collector"; }
  absl::Status Start() override;
  obs::Health health() const override;
  void Stop() override;

  Reporter& reporter() { return *reporter_; }
  // Called with each pass's outcome after the collector has taken it into account (on the
  // loop's thread). Set before Start.
  void OnPass(std::function<void(const PassOutcome&)> f) { on_pass_ = std::move(f); }
  // Run at the start of every pass of the loop: for tests that need a pass to hang. Set before
  // Start.
  void SetPassHook(std::function<void()> hook) { pass_hook_ = std::move(hook); }
  // Something the report shows changed on the host (by default: anything): a pass follows soon
  // (with on_change). Safe from any thread.
  void Changed(const HostChanges& what = {.domains = {}, .all = true});
  // The last outcome, if any pass has run.
  std::optional<PassOutcome> Last() const;
  // The phase of the interval schedule for a draw from [0, 1): in (0, interval], so that the
  // first interval pass comes within one interval.
  static sys::Clock::duration Phase(sys::Clock::duration interval, double draw) {
    return std::chrono::duration_cast<sys::Clock::duration>(interval * (1.0 - draw));
  }

  // Passes every `interval` from now on (the phase drawn again within it). Safe from any thread.
  void SetInterval(std::chrono::steady_clock::duration interval);
  std::chrono::steady_clock::duration interval() const;
  // Whether changes start passes and failed reports are tried again soon, from the next turn of
  // the loop on. Safe from any thread.
  void SetOnChange(bool on);
  // The collector's standing at one moment: its health, why in words ("3 passes in a row
  // failed: report: ..."; empty while serving), the passes that failed since the last delivered
  // report, and the last outcome.
  struct Standing {
    obs::Health health;
    std::string reason;
    int failed_in_a_row = 0;
    std::optional<PassOutcome> last;
  };
  Standing Now() const;
  // When the loop last showed it is alive.
  std::chrono::steady_clock::time_point LastHeartbeat() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(alive_.load(std::memory_order_relaxed)));
  }

 private:
  void Loop();
  // A draw from [0, 1).
  double Random();
  void Took(const PassOutcome& outcome);
  obs::Health HealthLocked(std::string* reason) const;  // mu_ held
  void Touch() {
    alive_.store(sys::SteadyNow().time_since_epoch().count(), std::memory_order_relaxed);
  }

  const Options options_;
  ctx::CtxPtr ctx_;  // the loop's own; Stop cancels it
  ctx::CancelFunc cancel_;
  std::unique_ptr<Reporter> reporter_;
  std::function<void(const PassOutcome&)> on_pass_;
  std::function<void()> pass_hook_;
  std::atomic<int64_t> alive_{0};
  std::thread loop_;

  mutable std::mutex mu_;
  std::condition_variable wake_;     // the loop's wait: notified when its context ends
  sys::Clock::time_point started_;   // guarded by mu_
  bool running_ = false;             // guarded by mu_
  bool stopped_ = false;             // guarded by mu_
  std::optional<PassOutcome> last_;  // guarded by mu_
  int failed_in_a_row_ = 0;          // guarded by mu_
  std::optional<sys::Clock::time_point> delivered_at_;  // guarded by mu_
  // The first change not yet covered by a pass that started after it, and what changed since.
  std::optional<sys::Clock::time_point> change_since_;  // guarded by mu_
  HostChanges changed_;                                 // guarded by mu_
  std::chrono::steady_clock::duration interval_;        // guarded by mu_
  bool on_change_;                                      // guarded by mu_
  sys::Clock::time_point next_;                         // the next interval pass; guarded by mu_
  std::mutex random_mu_;
  std::function<double()> random_;  // guarded by random_mu_
};

}  // namespace brantix::reporter
