#include "pkg/sys/offload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sys/loop.h"
#include "pkg/sys/periodic.h"

namespace brantix::sys {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// What ran, in order, on which threads, and whether two ever ran at once.
struct Record {
  std::mutex mu;
  std::vector<std::string> ran;
  std::vector<std::thread::id> on;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  std::function<void()> Task(std::string name, std::shared_future<void> hold = {}) {
    return [this, name = std::move(name), hold] {
      if (++inside > 1) overlapped = true;
      if (hold.valid()) hold.wait();
      {
        std::lock_guard lock(mu);
        ran.push_back(name);
        on.push_back(std::this_thread::get_id());
      }
      --inside;
    };
  }
};

TEST(Offload, OneAtATimeOffTheCallerAndTheLatestWaitingRunsNext) {
  Record r;
  std::promise<void> release;
  std::promise<void> last_done;
  std::promise<void> first_started;
  Offload off("brantix-test");
  ASSERT_TRUE(off.Run([&, first = r.Task("first", release.get_future().share())] {
                   first_started.set_value();
                   first();
                 })
                  .ok());
  first_started.get_future().wait();
  ASSERT_TRUE(off.Run(r.Task("second")).ok());  // waits, then its place is taken
  ASSERT_TRUE(off.Run([&, third = r.Task("third")] {
                   third();
                   last_done.set_value();
                 })
                  .ok());
  EXPECT_TRUE(off.busy());
  release.set_value();
  last_done.get_future().wait();
  off.Stop();
  EXPECT_FALSE(off.busy());
  EXPECT_THAT(r.ran, ElementsAre("first", "third"));
  EXPECT_FALSE(r.overlapped.load());
  for (std::thread::id id : r.on) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(Offload, AThreadOnlyWhileThereIsWork) {
  Record r;
  Offload off("brantix-test");
  for (int i = 0; i < 3; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(off.Run([&] {
                     r.Task(std::to_string(i))();
                     done.set_value();
                   })
                    .ok());
    done.get_future().wait();
    // The thread leaves once nothing waits; the next task gets one of its own.
    for (int j = 0; j < 2000 && off.busy(); ++j) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(off.busy());
  }
  EXPECT_THAT(r.ran, ElementsAre("0", "1", "2"));
  EXPECT_NE(r.on[0], r.on[1]);
}

TEST(Offload, StopWaitsForTheRunningTaskAndDropsTheWaitingOne) {
  Record r;
  std::promise<void> release;
  std::promise<void> started;
  Offload off("brantix-test");
  std::shared_future<void> hold = release.get_future().share();
  ASSERT_TRUE(off.Run([&, t = r.Task("running", hold)] {
                   started.set_value();
                   t();
                 })
                  .ok());
  started.get_future().wait();
  ASSERT_TRUE(off.Run(r.Task("waiting")).ok());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    off.Stop();
    stopped = true;
  });
  // Until the stop has begun, a new ask takes the waiting one's place; once it has, none is
  // taken. What waits then is dropped.
  while (off.Run(r.Task("waiting")).ok()) std::this_thread::yield();
  EXPECT_FALSE(stopped.load());  // the stop cannot end before the task does
  release.set_value();
  stopper.join();
  EXPECT_THAT(r.ran, ElementsAre("running"));
  EXPECT_EQ(off.Run(r.Task("late")).code(), absl::StatusCode::kCancelled);
  EXPECT_THAT(r.ran, ElementsAre("running"));
}

// A slow periodic task on a loop runs off it: the loop goes on with its other work meanwhile.
TEST(Offload, ASlowPeriodicTaskLeavesTheLoopFree) {
  Loop loop;
  ASSERT_TRUE(loop.Open().ok());
  ASSERT_TRUE(loop.RunOnThread("brantix-test").ok());
  std::promise<std::thread::id> loop_thread;
  loop.Post([&] { loop_thread.set_value(std::this_thread::get_id()); });
  const std::thread::id loop_id = loop_thread.get_future().get();

  std::promise<void> release, in_task, posted;
  std::shared_future<void> hold = release.get_future().share();
  std::atomic<int> runs{0};
  std::thread::id task_id;
  Periodic p(
      "brantix-test", 1h,
      [&] {
        if (runs++ > 0) return;
        task_id = std::this_thread::get_id();
        in_task.set_value();
        hold.wait();
      },
      &RealClock(), /*at_start=*/true, &loop, /*slow=*/true);
  ASSERT_TRUE(p.Start().ok());
  in_task.get_future().wait();
  loop.Post([&] { posted.set_value(); });
  EXPECT_EQ(posted.get_future().wait_for(10s), std::future_status::ready)
      << "the loop waits for the task";
  release.set_value();
  p.Stop();
  loop.Quit();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_NE(task_id, loop_id);
}

}  // namespace
}  // namespace brantix::sys
