#include "center/reporter/collector.h"

#include <filesystem>
#include <thread>

#include "center/reporter/testing_domains.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/report_sink.h"
#include "testing/tempdir.h"

namespace brantix::reporter {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A collector over a host of the test's own, on a clock the test moves. Passes fail at once
// (there is no sshd_config) unless a test gives one.
class CollectorLoop : public ::testing::Test {
 protected:
  CollectorLoop() {
    testing::LogCapture::Get();
    paths_.domain_dir = dir_.Join("qemu/");
    paths_.state_dir = dir_.Join("run/");
    paths_.disk_format = dir_.Join("data/%simg/%s.disk");
    paths_.sshd_config = dir_.Join("sshd_config");
    paths_.meminfo = dir_.WriteFile("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 5242880 kB\n");
    fs::create_directories(paths_.domain_dir);
  }
  // The interval schedule as it always was (its phase the whole interval) unless `phase` says.
  void Make(std::chrono::steady_clock::duration interval, bool on_change = false,
            std::optional<std::chrono::steady_clock::duration> phase = std::nullopt,
            std::string report_addr = "127.0.0.1:1", double random = 0.5) {
    collector_ = std::make_unique<Collector>(
        [this, report_addr](ctx::Context c, std::function<void()> beat) {
          return std::make_unique<Reporter>(
              std::move(c), Reporter::Options{.paths = paths_,
                                              .runner = &runner_,
                                              .settings = {.report_addr = report_addr},
                                              .heartbeat = std::move(beat)});
        },
        ctx::Background(),
        Collector::Options{.interval = interval,
                           .clock = &clock_,
                           .on_change = on_change,
                           // 0.5: retries exactly 1 s, 2 s, 4 s, ...
                           .random = [random] { return random; },
                           .phase = draw_phase_ ? phase : phase.value_or(interval)});
    collector_->OnPass([this](const PassOutcome& o) {
      std::lock_guard lock(mu_);
      triggers_.push_back(o.trigger);
      cv_.notify_all();
    });
    collector_->SetPassHook([this] {
      std::lock_guard lock(mu_);
      starts_.push_back(clock_.Now() - t0_);
      if (on_pass_) on_pass_(starts_.size());
      cv_.notify_all();
    });
  }
  // Waits (a bounded while of real time) for `n` passes to have started.
  bool WaitForPasses(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return starts_.size() >= n; });
  }
  // Waits for `n` passes to have ended (and the collector to have taken them into account).
  bool WaitForEnded(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return triggers_.size() >= n; });
  }

  testing::TempDir dir_;
  Paths paths_;
  cmd_client::ProcessRunner runner_;
  testing::FakeClock clock_;
  const sys::Clock::time_point t0_ = clock_.Now();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sys::Clock::duration> starts_;
  std::vector<std::string> triggers_;
  std::function<void(size_t)> on_pass_;
  bool draw_phase_ = false;  // leave the phase to the collector
  std::unique_ptr<Collector> collector_;
};

// No pass at start; a first pass that runs from 2 s to 5.1 s overruns the tick at 4 s: one pass
// follows at once, and the next is back on the schedule at 6 s, not 2 s after that pass.
TEST_F(CollectorLoop, MissedTicksAreMergedAndTheScheduleHolds) {
  Make(2s);
  on_pass_ = [this](size_t n) {
    if (n == 1) clock_.Advance(3100ms);  // the first pass takes 3.1 s
  };
  ASSERT_TRUE(collector_->Start().ok());
  clock_.Advance(2s);
  ASSERT_TRUE(WaitForPasses(2));
  clock_.Advance(900ms);  // 6 s
  ASSERT_TRUE(WaitForPasses(3));
  collector_->Stop();
  std::lock_guard lock(mu_);
  EXPECT_THAT(starts_, ::testing::ElementsAre(2000ms, 5100ms, 6000ms));
}

TEST_F(CollectorLoop, StoppingWhileWaitingEndsAtOnce) {
  Make(1h);
  ASSERT_TRUE(collector_->Start().ok());
  EXPECT_EQ(collector_->health(), obs::Health::kServing);
  collector_->Stop();
  EXPECT_FALSE(collector_->Last().has_value());
  EXPECT_EQ(collector_->health(), obs::Health::kStopped);
  EXPECT_TRUE(starts_.empty());
}

// The stop cuts the probes of a pass in progress short: the pass ends quickly, its domains left
// out for their disk size.
TEST_F(CollectorLoop, StoppingDuringAPassCutsItsProbesShort) {
  std::string started = dir_.Join("probe.started");
  paths_.qemu_img =
      dir_.WriteFile("qemu-img", "#!/bin/sh\ntouch " + started + "\nexec sleep 30\n", 0755);
  dir_.WriteFile("sshd_config", "ListenAddress 10.0.0.5\n");
  for (int i = 0; i < 5; ++i) {
    std::string n = std::to_string(i);
    dir_.WriteFile("qemu/vm" + n + ".xml",
                   DomainXml("vm" + n, "u" + n, "1048576", "1", "", {"a", "b", "c"}));
  }
  Make(1s);
  ASSERT_TRUE(collector_->Start().ok());
  clock_.Advance(1s);
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started));
  auto start = std::chrono::steady_clock::now();
  collector_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(collector_->Last().has_value());
  EXPECT_EQ(collector_->Last()->left_out, (std::map<std::string, int>{{"disk_size", 5}}));
}

// Three failed passes in a row, or no delivered report for three intervals, make it not serving.
TEST_F(CollectorLoop, HealthFollowsThePasses) {
  Make(10s);
  ASSERT_TRUE(collector_->Start().ok());
  EXPECT_EQ(collector_->health(), obs::Health::kServing);
  for (size_t n = 1; n <= 3; ++n) {
    clock_.Advance(10s);
    ASSERT_TRUE(WaitForPasses(n));
  }
  // The third pass has started; once it has been taken into account, three failed in a row.
  for (int i = 0; i < 1000 && collector_->health() == obs::Health::kServing; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(collector_->health(), obs::Health::kNotServing);
  collector_->Stop();
}

// Following changes: a pass at start; a change waits 100 ms for those that come with it, and
// passes for changes start at least 0.8 s apart; the interval schedule stays.
TEST_F(CollectorLoop, ChangesStartPassesSoonButFewTimesASecond) {
  dir_.WriteFile("sshd_config", "ListenAddress 10.0.0.5\n");
  Make(30s, true);
  ASSERT_TRUE(collector_->Start().ok());
  ASSERT_TRUE(WaitForEnded(1));  // at start, without waiting for an interval
  collector_->Changed();
  clock_.Advance(50ms);
  collector_->Changed();  // a burst: one pass for both
  clock_.Advance(50ms);
  ASSERT_TRUE(WaitForEnded(2));
  collector_->Changed();  // right after a pass for changes: it waits for the gap
  clock_.Advance(400ms);
  collector_->Changed();
  clock_.Advance(400ms);
  ASSERT_TRUE(WaitForEnded(3));
  clock_.Advance(29100ms);  // 30 s: the interval
  ASSERT_TRUE(WaitForEnded(4));
  collector_->Stop();
  std::lock_guard lock(mu_);
  EXPECT_THAT(starts_, ::testing::ElementsAre(0ms, 100ms, 900ms, 30000ms));
  EXPECT_THAT(triggers_, ::testing::ElementsAre("start", "change", "change", "interval"));
}

// A pass that does not deliver is tried again after 1 s, 2 s, 4 s ... up to the interval, whose
// own schedule goes on. (The report address here takes nothing.)
TEST_F(CollectorLoop, FailedPassesAreTriedAgainSoonerAndSooner) {
  dir_.WriteFile("sshd_config", "ListenAddress 10.0.0.5\n");
  Make(10s, true);
  ASSERT_TRUE(collector_->Start().ok());
  ASSERT_TRUE(WaitForEnded(1));
  size_t n = 1;
  for (auto step : {1s, 2s, 4s, 3s}) {
    clock_.Advance(step);
    ASSERT_TRUE(WaitForEnded(++n));
  }
  collector_->Stop();
  std::lock_guard lock(mu_);
  EXPECT_THAT(starts_, ::testing::ElementsAre(0s, 1s, 3s, 7s, 10s));
  EXPECT_THAT(triggers_, ::testing::ElementsAre("start", "retry", "retry", "retry", "interval"));
}

// Agents started together do not report together: the first interval pass comes at a phase
// drawn within the first interval, and every later one an interval after the one before.
TEST_F(CollectorLoop, ThePhaseIsDrawnOnceAndKept) {
  draw_phase_ = true;
  Make(10s, false, std::nullopt, "127.0.0.1:1", 0.25);  // the phase: 10 s * (1 - 0.25)
  ASSERT_TRUE(collector_->Start().ok());
  for (size_t n = 1; n <= 3; ++n) {
    clock_.Advance(n == 1 ? 7500ms : 10s);
    ASSERT_TRUE(WaitForPasses(n));
  }
  // A new interval moves the schedule from now, its phase drawn again: 27.5 s + 4 s * 0.75.
  collector_->SetInterval(4s);
  EXPECT_EQ(collector_->interval(), 4s);
  clock_.Advance(3s);
  ASSERT_TRUE(WaitForPasses(4));
  clock_.Advance(4s);
  ASSERT_TRUE(WaitForPasses(5));
  collector_->Stop();
  std::lock_guard lock(mu_);
  EXPECT_THAT(starts_, ::testing::ElementsAre(7500ms, 17500ms, 27500ms, 30500ms, 34500ms));
}

// A service that asks for a pause (grpc-retry-pushback-ms) gets it, never more than an interval.
TEST_F(CollectorLoop, RetriesWaitAsLongAsTheServiceAsks) {
  dir_.WriteFile("sshd_config", "ListenAddress 10.0.0.5\n");
  testing::ReportSink sink;
  sink.AnswerStatus({grpc::StatusCode::UNAVAILABLE, "later"}, "5000");
  Make(30s, true, std::nullopt, sink.Address());
  ASSERT_TRUE(collector_->Start().ok());
  ASSERT_TRUE(WaitForEnded(1));
  clock_.Advance(4900ms);  // not yet: 1 s would have been the retry
  clock_.Advance(100ms);
  ASSERT_TRUE(WaitForEnded(2));
  sink.AnswerStatus({grpc::StatusCode::RESOURCE_EXHAUSTED, "much later"}, "1000000000000");
  clock_.Advance(5000ms);  // the second retry: at least the pushback of the second answer
  ASSERT_TRUE(WaitForEnded(3));
  clock_.Advance(20s);  // 30 s: the interval caps it, and the interval pass runs
  ASSERT_TRUE(WaitForEnded(4));
  collector_->Stop();
  std::lock_guard lock(mu_);
  EXPECT_THAT(starts_, ::testing::ElementsAre(0s, 5s, 10s, 30s));
}

// The service's pause holds for passes that changes on the host ask for too: a domain that
// changes every second does not bring a report before the pause is over.
TEST_F(CollectorLoop, PassesForChangesWaitForTheServicesPause) {
  dir_.WriteFile("sshd_config", "ListenAddress 10.0.0.5\n");
  testing::ReportSink sink;
  sink.AnswerStatus({grpc::StatusCode::UNAVAILABLE, "later"}, "6000");
  Make(30s, true, std::nullopt, sink.Address());
  ASSERT_TRUE(collector_->Start().ok());
  ASSERT_TRUE(WaitForEnded(1));
  sink.AnswerStatus({grpc::StatusCode::OK, ""}, "");
  for (int i = 0; i < 5; ++i) {
    collector_->Changed();
    clock_.Advance(1s);
    ASSERT_TRUE(clock_.Settle(10s));  // what the second made due has started
  }
  clock_.Advance(1s);  // 6 s: the retry, which covers the changes
  ASSERT_TRUE(WaitForEnded(2));
  collector_->Stop();
  std::lock_guard lock(mu_);
  EXPECT_THAT(starts_, ::testing::ElementsAre(0s, 6s));
}

}  // namespace
}  // namespace brantix::reporter
