#include "pkg/ctx/context.h"

#include <poll.h>

#include <atomic>
#include <thread>

#include "gtest/gtest.h"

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

TEST(Context, ChildOfADoneParentIsDoneAtOnce) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_EQ(child->Err().message(), "context canceled");
  pollfd p{child->NotifyFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
}

TEST(Context, WaitersAndNotifyFdWakeOnCancelFromAnotherThread) {
  auto [c, cancel] = WithCancel(Background());
  int fd = c->NotifyFd();
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_TRUE(c->WaitUntil(Clock::now() + 5s));
  t.join();
}

TEST(Context, WaitUntilTimesOutWhileRunning) {
  auto [c, cancel] = WithCancel(Background());
  EXPECT_FALSE(c->WaitUntil(Clock::now() + 10ms));
  EXPECT_TRUE(c->Err().ok());
}

TEST(Context, ProbeCancelsWhenAskedAndMarksDescendantsPolled) {
  std::atomic<bool> gone{false};
  auto [c, cancel] = WithProbe(Background(), [&] { return gone ? Canceled() : absl::OkStatus(); });
  auto [child, child_cancel] = WithTimeout(c, 1h);
  EXPECT_TRUE(child->NeedsPolling());
  EXPECT_TRUE(child->Err().ok());
  gone = true;
  EXPECT_TRUE(child->WaitUntil(Clock::now() + 5s));
  EXPECT_EQ(child->Err().message(), "context canceled");
}

}  // namespace
}  // namespace brantix::ctx
