#include "pkg/workers/workers.h"

#include <atomic>
#include <future>

#include "gtest/gtest.h"
#include "testing/fake_clock.h"

namespace brantix::workers {
namespace {

using namespace std::chrono_literals;

TEST(Workers, ReusesIdleThreadsAndGrowsWhenAllAreBusy) {
  Workers workers(60s, 2);
  for (int i = 0; i < 50; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(workers.Submit([&] { done.set_value(); }).ok());
    // The promise is set before the worker counts as idle again, hence the loop that follows;
    // submitting too early would start a second thread.
    done.get_future().wait();
    while (workers.idle() < workers.threads()) std::this_thread::sleep_for(100us);
  }
  EXPECT_EQ(workers.threads(), 1);  // one after another: one thread

  // Eight tasks that wait for each other: each needs a thread of its own, none waits for a slot.
  std::atomic<int> arrived{0};
  std::promise<void> all_in;
  std::shared_future<void> go = all_in.get_future().share();
  std::vector<std::future<void>> ends;
  for (int i = 0; i < 8; ++i) {
    // Held by shared_ptr because std::function needs a copyable callable and a promise can only be
    // moved.
    auto p = std::make_shared<std::promise<void>>();
    ends.push_back(p->get_future());
    ASSERT_TRUE(workers
                    .Submit([&, p, go] {
                      // Only the eighth arrival opens the gate. With fewer than eight threads the
                      // count would stop short and the waits below would time out.
                      if (++arrived == 8) all_in.set_value();
                      go.wait();
                      p->set_value();
                    })
                    .ok());
  }
  for (auto& e : ends) ASSERT_EQ(e.wait_for(10s), std::future_status::ready);
  // Eight, not nine: the idle thread from the first part takes one of the tasks.
  EXPECT_EQ(workers.threads(), 8);
}

// A task that hands on the next one before it returns (as a call lets the next call in) starts
// no thread at the limit: its own thread takes the next task when it returns.
TEST(Workers, AtTheLimitATaskWaitsForTheNextThreadToEnd) {
  Workers workers(60s, 2);
  workers.SetLimit(2);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> ran{0};
  std::promise<void> chain_done;
  constexpr int kChain = 20;
  std::function<void(int)> step = [&](int left) {
    ++ran;
    if (left == 0) {
      chain_done.set_value();
      return;
    }
    ASSERT_TRUE(workers.Submit([&, left] { step(left - 1); }).ok());
  };
  // One thread held, one running a chain of tasks that each submit the next.
  ASSERT_TRUE(workers.Submit([go] { go.wait(); }).ok());
  ASSERT_TRUE(workers.Submit([&] { step(kChain); }).ok());
  ASSERT_EQ(chain_done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran.load(), kChain + 1);
  EXPECT_LE(workers.threads(), 2);
  release.set_value();
}

TEST(Workers, IdleThreadsEndDownToTheKeptOnes) {
  testing::FakeClock clock;
  Workers workers(100ms, 1, 1 << 20, &clock);
  std::atomic<int> arrived{0};
  std::promise<void> all_in;
  std::shared_future<void> go = all_in.get_future().share();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(workers
                    .Submit([&, go] {
                      if (++arrived == 4) all_in.set_value();
                      go.wait();
                    })
                    .ok());
  }
  // All four done and idle; nothing ends before the idle time has passed on the clock.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (workers.idle() < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(workers.idle(), 4);
  clock.Advance(99ms);
  EXPECT_EQ(workers.threads(), 4);
  // 99 ms and 1 ms make the full 100 ms, at which the wait's "before the deadline" test turns
  // false. Three of the four threads end; the last stays because 1 is not above the kept 1.
  clock.Advance(1ms);
  while (workers.threads() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(workers.threads(), 1);
  std::promise<void> done;
  ASSERT_TRUE(workers.Submit([&] { done.set_value(); }).ok());  // the kept thread still works
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Workers, StoppingRunsWhatWasSubmitted) {
  std::atomic<int> ran{0};
  {
    Workers workers;
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(workers
                      .Submit([&] {
                        std::this_thread::sleep_for(1ms);
                        ++ran;
                      })
                      .ok());
    }
  }
  // The pool's destructor at the end of the inner scope has joined the threads, so a lower count
  // would mean that queued tasks were dropped.
  EXPECT_EQ(ran, 20);
}

}  // namespace
}  // namespace brantix::workers
