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

// A movable deadline moves later (or goes) and never earlier; children made before the move,
// and a wait that began before it, follow it; once passed it stays passed.
TEST(Context, AMovableDeadlineMovesLaterAndItsChildrenFollow) {
  testing::FakeClock clock;
  const auto start = clock.Now();
  Movable m = WithMovableDeadline(Root(clock), start + 1h);
  auto [child, cancel_child] = WithTimeout(m.ctx, 3h);
  EXPECT_EQ(child->Deadline(), start + 1h);
  std::atomic<bool> done{false};
  std::thread waiter([&, ch = child] {
    ch->Wait();
    done = true;
  });
  for (int i = 0; i < 2000 && clock.Waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
  m.later(start + 2h);
  m.later(start + 30min);  // never earlier
  EXPECT_EQ(child->Deadline(), start + 2h);
  clock.Advance(1h);
  ASSERT_TRUE(clock.Settle(5s));
  EXPECT_FALSE(done) << "the wait ended at the deadline it began with";
  EXPECT_TRUE(child->Err().ok());
  m.later(std::nullopt);  // no deadline now: the child's own bounds it
  EXPECT_EQ(child->Deadline(), start + 3h);
  clock.Advance(2h);
  waiter.join();
  EXPECT_EQ(child->Err(), DeadlineExceeded());
  EXPECT_TRUE(m.ctx->Err().ok());

  Movable passed = WithMovableDeadline(Root(clock), clock.Now() + 1min);
  clock.Advance(2min);
  passed.later(clock.Now() + 1h);
  EXPECT_EQ(passed.ctx->Err(), DeadlineExceeded());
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
