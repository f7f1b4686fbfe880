#include "pkg/ctx/context.h"

#include <atomic>
#include <thread>

#include "gtest/gtest.h"
#include "testing/fake_clock.h"

namespace brantix::ctx {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenWithTheCanceledText) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  EXPECT_TRUE(parent->Err().ok());
  cancel();
  cancel();  // a second call does nothing
  EXPECT_EQ(parent->Err().message(), "context canceled");
  EXPECT_EQ(child->Err().code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(child->Err().message(), "context canceled");
}

TEST(Context, DeadlineGivesTheDeadlineTextAndChildrenInheritTheEarlierOne) {
  auto [parent, cancel] = WithTimeout(Background(), 20ms);
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  EXPECT_TRUE(child->WaitUntil(Clock::now() + 5s));
  EXPECT_EQ(child->Err().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(child->Err().message(), "context deadline exceeded");
  // Cancelling after the deadline does not change the reason.
  cancel();
  EXPECT_EQ(parent->Err().message(), "context deadline exceeded");
}

TEST(Context, WaitUntilTimesOutWhileRunningAndWakesOnCancelFromAnotherThread) {
  auto [c, cancel] = WithCancel(Background());
  EXPECT_FALSE(c->WaitUntil(Clock::now() + 10ms));
  EXPECT_TRUE(c->Err().ok());
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_TRUE(c->WaitUntil(Clock::time_point::max()));
  t.join();
}

// On a clock the test moves, a deadline passes when the clock reaches it, and a wait bounded by
// it ends then: the move wakes the waiter, nothing polls.
TEST(Context, DeadlinesRunOnTheRootsClock) {
  testing::FakeClock clock;
  auto [c, cancel] = WithTimeout(Root(clock), std::chrono::hours(1));
  auto [child, cancel_child] = WithCancel(c);
  EXPECT_TRUE(c->Err().ok());
  EXPECT_EQ(&child->clock(), &clock);
  std::atomic<bool> done{false};
  std::thread waiter([&, ch = child] {
    ch->Wait();
    done = true;
  });
  clock.Advance(std::chrono::minutes(59));
  EXPECT_TRUE(child->Err().ok());
  clock.Advance(std::chrono::minutes(1));
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(child->Err(), DeadlineExceeded());
  EXPECT_EQ(c->Err(), DeadlineExceeded());
}

TEST(OnDone, RunsOnceAtTheCancelOfTheContextOrAnAncestor) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  int ran = 0;
  OnDone on_child(child, [&] { ++ran; });
  EXPECT_EQ(ran, 0);
  std::thread t([cancel = cancel] { cancel(); });
  t.join();
  EXPECT_EQ(ran, 1);
  child_cancel();
  EXPECT_EQ(ran, 1);
}

TEST(OnDone, RunsAtOnceForADoneContextAndNeverOnceUnregistered) {
  auto [done, cancel] = WithCancel(Background());
  cancel();
  int ran = 0;
  {
    OnDone now(done, [&] { ++ran; });
    EXPECT_EQ(ran, 1);
  }
  // A parent that passed its deadline counts as done as well.
  auto [expired, cancel_expired] = WithDeadline(Background(), Clock::now() - 1ms);
  auto [child, cancel_child] = WithCancel(expired);
  {
    OnDone now(child, [&] { ++ran; });
  }
  EXPECT_EQ(ran, 2);

  auto [running, cancel_running] = WithCancel(Background());
  {
    OnDone gone(running, [&] { ++ran; });
  }
  cancel_running();
  EXPECT_EQ(ran, 2);
}

// Whatever the callback uses may go as soon as the OnDone is destroyed, also while another thread
// is running the callback.
TEST(OnDone, TheDestructorWaitsForACallbackRunningElsewhere) {
  auto [c, cancel] = WithCancel(Background());
  std::atomic<bool> started{false}, release{false}, finished{false};
  auto on_done = std::make_unique<OnDone>(c, [&] {
    started = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  std::thread destroyer([&] {
    on_done.reset();
    EXPECT_TRUE(finished);
  });
  release = true;
  destroyer.join();
  canceller.join();
}

}  // namespace
}  // namespace brantix::ctx
