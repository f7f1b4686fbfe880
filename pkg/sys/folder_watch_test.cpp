#include "pkg/sys/folder_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "gtest/gtest.h"
#include "testing/tempdir.h"

namespace brantix::sys {
namespace {

using namespace std::chrono_literals;

std::atomic<int> failures_left{0};
int FailingWait(int epfd, epoll_event* events, int n, int timeout) {
  if (failures_left.fetch_sub(1) > 0) {
    errno = ENOMEM;
    return -1;
  }
  return ::epoll_wait(epfd, events, n, timeout);
}

// A wait that fails is told once and tried again; when it works again that is told, and events
// flow.
TEST(FolderWatch, AFailingWaitIsToldAndTriedAgain) {
  testing::TempDir dir;
  failures_left = 3;
  FolderWatch watch("brantix-test", FailingWait);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> told;
  std::vector<std::string> names;
  watch.OnFailure([&](const absl::Status& s) {
    std::lock_guard lock(mu);
    told.push_back(s.ok() ? "ok" : std::string(s.message()));
    cv.notify_all();
  });
  ASSERT_TRUE(watch.Start().ok());
  absl::StatusOr<int> h = watch.Add(dir.path(), IN_CREATE, [&](const FolderWatch::Event& e) {
    std::lock_guard lock(mu);
    names.emplace_back(e.name);
    cv.notify_all();
  });
  ASSERT_TRUE(h.ok()) << h.status();
  dir.WriteFile("new", "x");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !names.empty() && told.size() >= 2; }));
    EXPECT_EQ(names[0], "new");
    EXPECT_EQ(told, (std::vector<std::string>{"epoll_wait: cannot allocate memory", "ok"}));
  }
  watch.Stop();
}

// A stop while the wait keeps failing ends the thread.
TEST(FolderWatch, StopsWhileItsWaitFails) {
  failures_left = 1 << 30;
  FolderWatch watch("brantix-test", FailingWait);
  std::atomic<int> told{0};
  watch.OnFailure([&](const absl::Status&) { ++told; });
  ASSERT_TRUE(watch.Start().ok());
  watch.Stop();
  EXPECT_LE(told.load(), 1);
  failures_left = 0;
}

}  // namespace
}  // namespace brantix::sys
