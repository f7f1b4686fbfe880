#include "pkg/sys/loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sys/periodic.h"

namespace brantix::sys {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A loop on a thread of the test's, quit and joined at the end.
struct Running {
  explicit Running(Loop::WaitFunction wait = ::epoll_wait) : loop(RealClock(), wait) {
    ok = loop.Open().ok() && loop.RunOnThread("brantix-test").ok();
  }
  ~Running() { loop.Quit(); }
  // Runs `fn` on the loop and waits for it.
  template <typename F>
  void OnLoop(F fn) {
    std::promise<void> done;
    loop.Post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  Loop loop;
  bool ok = false;
};

TEST(Loop, DescriptorsTimersAndPostsRunOnTheLoopsThreadInTheirOrder) {
  Running r;
  ASSERT_TRUE(r.ok);
  std::mutex mu;
  std::vector<std::string> seen;
  std::thread::id loop_thread;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mu);
    seen.push_back(what);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread) << what;
  };
  r.OnLoop([&] { loop_thread = std::this_thread::get_id(); });

  // Posts keep their order.
  for (int i = 0; i < 3; ++i) r.loop.Post([&, i] { note("post " + std::to_string(i)); });
  r.OnLoop([] {});
  // A descriptor: its callback runs while it is ready, and not after Remove.
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::promise<void> read_once;
  auto id = r.loop.Watch(fd, EPOLLIN, [&](uint32_t events) {
    uint64_t v = 0;
    ASSERT_EQ(read(fd, &v, sizeof v), static_cast<ssize_t>(sizeof v));
    note("ready " + std::to_string(v) + (events & EPOLLIN ? " in" : ""));
    read_once.set_value();
  });
  ASSERT_TRUE(id.ok()) << id.status();
  uint64_t five = 5;
  ASSERT_EQ(write(fd, &five, sizeof five), static_cast<ssize_t>(sizeof five));
  read_once.get_future().wait();
  r.loop.Remove(*id);
  ASSERT_EQ(write(fd, &five, sizeof five), static_cast<ssize_t>(sizeof five));
  // Timers due together fire in the order of their times; one that asks again fires again; an
  // id that is gone is nothing to Remove.
  std::promise<void> timers_done;
  int again = 0;
  Loop::Id repeating = 0;
  r.OnLoop([&] {  // both set between two turns of the loop
    const auto now = RealClock().Now();
    r.loop.AddTimer(now - 1ms, [&]() -> std::optional<Loop::time_point> {
      note("later");
      return std::nullopt;
    });
    repeating = r.loop.AddTimer(now - 2ms, [&]() -> std::optional<Loop::time_point> {
      note("earlier " + std::to_string(again));
      if (++again < 2) return RealClock().Now();
      timers_done.set_value();
      return std::nullopt;
    });
  });
  timers_done.get_future().wait();
  r.loop.Remove(repeating);
  r.OnLoop([] {});
  close(fd);
  std::lock_guard lock(mu);
  EXPECT_THAT(seen, ElementsAre("post 0", "post 1", "post 2", "ready 5 in", "earlier 0", "later",
                                "earlier 1"));
}

// Remove from another thread returns only once the callback in progress has ended; from the
// callback itself it returns at once, and the callback is not run again.
TEST(Loop, RemoveWaitsForTheCallbackInProgress) {
  Running r;
  ASSERT_TRUE(r.ok);
  std::promise<void> started, go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> finished{false};
  bool first = true;
  Loop::Id id = r.loop.AddTimer(RealClock().Now(), [&]() -> std::optional<Loop::time_point> {
    if (first) started.set_value();
    first = false;
    released.wait();
    finished = true;
    return RealClock().Now();  // fires again until removed
  });
  started.get_future().wait();
  bool finished_when_removed = false;
  std::thread remover([&] {
    r.loop.Remove(id);
    finished_when_removed = finished.load();
  });
  go.set_value();
  remover.join();
  EXPECT_TRUE(finished_when_removed);

  int runs = 0;
  std::promise<void> removed_itself;
  Loop::Id self = 0;
  r.OnLoop([&] {  // `self` is set before the timer can fire
    self = r.loop.AddTimer(RealClock().Now(), [&]() -> std::optional<Loop::time_point> {
      ++runs;
      r.loop.Remove(self);
      removed_itself.set_value();
      return RealClock().Now();
    });
  });
  removed_itself.get_future().wait();
  r.OnLoop([] {});
  r.OnLoop([] {});
  EXPECT_EQ(runs, 1);
}

std::atomic<int> failures_left{0};
int FailingWait(int epfd, epoll_event* events, int n, int timeout) {
  if (failures_left.load() > 0) {
    --failures_left;
    errno = ENOMEM;
    return -1;
  }
  return ::epoll_wait(epfd, events, n, timeout);
}

// A wait that fails is told once, and once more when it works again; the loop goes on.
TEST(Loop, AFailingWaitIsToldOnceAndTheLoopGoesOn) {
  failures_left = 0;
  Running r(FailingWait);
  ASSERT_TRUE(r.ok);
  std::mutex mu;
  std::vector<std::string> told;
  std::promise<void> recovered;
  r.loop.OnFailure([&](const absl::Status& s) {
    std::lock_guard lock(mu);
    told.push_back(s.ok() ? "ok" : std::string(s.message()));
    if (s.ok()) recovered.set_value();
  });
  failures_left = 3;   // from the next wait on, once someone listens
  r.loop.Post([] {});  // a wake-up, so that the wait is tried
  recovered.get_future().wait();
  r.OnLoop([] {});
  std::lock_guard lock(mu);
  EXPECT_THAT(told, ElementsAre("epoll_wait: cannot allocate memory", "ok"));
}

// Quit ends Run on the thread that runs it, with timers still set.
TEST(Loop, QuitEndsRunOnTheCallersThread) {
  Loop loop;
  ASSERT_TRUE(loop.Open().ok());
  loop.AddTimer(RealClock().Now() + 1h, [] { return std::optional<Loop::time_point>(); });
  std::promise<void> running;
  loop.Post([&] { running.set_value(); });
  std::thread quitter([&] {
    running.get_future().wait();
    EXPECT_FALSE(loop.InLoop());
    loop.Quit();
  });
  loop.Run();
  quitter.join();
  EXPECT_FALSE(loop.InLoop());
}

// A Periodic given a loop runs as one of its timers, on its thread: at once with `at_start`, then
// every period, and never after Stop has returned.
TEST(Loop, APeriodicOnALoopRunsOnItsThreadUntilStopped) {
  Running r;
  ASSERT_TRUE(r.ok);
  std::thread::id loop_thread;
  r.OnLoop([&] { loop_thread = std::this_thread::get_id(); });
  std::atomic<int> runs{0};
  std::promise<void> twice;
  Periodic p(
      "brantix-test", 1ms,
      [&] {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        if (++runs == 2) twice.set_value();
      },
      &RealClock(), /*at_start=*/true, &r.loop);
  ASSERT_TRUE(p.Start().ok());
  twice.get_future().wait();
  p.SetPeriod(1h);
  p.Stop();
  const int stopped_at = runs.load();
  r.OnLoop([] {});
  EXPECT_EQ(runs.load(), stopped_at);
}

}  // namespace
}  // namespace brantix::sys
