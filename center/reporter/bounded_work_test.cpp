#include "center/reporter/bounded_work.h"

#include <future>
#include <thread>

#include "gtest/gtest.h"
#include "testing/fake_clock.h"

namespace brantix::reporter {
namespace {

using namespace std::chrono_literals;

// Work that ends is waited for; work that hangs is left behind at its limit, and while it is
// stuck nothing more is tried; once it returns, work runs again. A stop ends the wait at once.
TEST(BoundedWork, HangingWorkIsLeftBehindAndBlocksOnlyUntilItReturns) {
  testing::FakeClock clock;
  ctx::CtxPtr root = ctx::Root(clock);
  BoundedWork bounded;
  int value = 0;
  EXPECT_TRUE(bounded.Run(root, "a read", 5s, [&value] { value = 7; }).ok());
  EXPECT_EQ(value, 7);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<absl::Status> hung = std::async(std::launch::async, [&] {
    return bounded.Run(root, "reading the definitions", 5s, [released] { released.wait(); });
  });
  for (int i = 0; i < 2000 && clock.Waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock.Advance(5s);
  absl::Status left = hung.get();
  EXPECT_EQ(left.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(left.message(), "reading the definitions took longer than 5 s");
  EXPECT_EQ(bounded.stuck(), 1);
  bool ran = false;
  absl::Status refused = bounded.Run(root, "reading the definitions", 5s, [&ran] { ran = true; });
  EXPECT_EQ(refused.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(refused.message(), "reading the definitions is still stuck");
  EXPECT_FALSE(ran);

  release.set_value();
  for (int i = 0; i < 2000 && bounded.stuck() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(bounded.stuck(), 0);
  EXPECT_TRUE(bounded.Run(root, "a read", 5s, [&ran] { ran = true; }).ok());
  EXPECT_TRUE(ran);

  // A stop while it waits: the context's error, at once, the work left behind.
  auto [stopping, stop] = ctx::WithCancel(root);
  std::promise<void> release2;
  std::shared_future<void> released2 = release2.get_future().share();
  std::future<absl::Status> stopped = std::async(std::launch::async, [&, c = stopping] {
    return bounded.Run(c, "a read", 1h, [released2] { released2.wait(); });
  });
  for (int i = 0; i < 2000 && clock.Waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
  stop();
  EXPECT_EQ(stopped.get().code(), absl::StatusCode::kCancelled);
  release2.set_value();
  for (int i = 0; i < 2000 && bounded.stuck() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(bounded.stuck(), 0);
}

}  // namespace
}  // namespace brantix::reporter
