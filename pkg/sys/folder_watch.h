#pragma once

#include <sys/inotify.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/loop.h"

namespace brantix::sys {

// Folders watched through inotify, as sources on a loop: a loop that is given, or one of its own
// on a thread named `name`. Each folder is added with the events of interest and a callback;
// callbacks run on the loop's thread, may add and remove watches, and set the timer.
//
// A queue overflow (events were lost) reaches every callback as an event with IN_Q_OVERFLOW.
// Failures are told, never swallowed: Add says why a folder cannot be watched ("inotify_add_watch
// PATH: no space left on device": the system's watch limit), Start why there is no watch at all,
// and OnFailure's callback when the loop's wait fails ("epoll_wait: reason"): once, on the
// loop's thread, which then tries again every Loop::kRetry until the wait works (told with an OK
// status) or Stop.
class FolderWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Event {
    uint32_t mask;
    std::string_view name;  // empty for an event of the folder itself
  };
  using Callback = std::function<void(const Event&)>;

  // On a loop of its own, whose wait is epoll_wait(2) unless a test gives one that fails.
  explicit FolderWatch(std::string name, Loop::WaitFunction wait = ::epoll_wait)
      : name_(std::move(name)), wait_(wait) {}
  // On `loop` (none: a loop of its own), which runs while the watch does.
  FolderWatch(std::string name, Loop* loop)
      : name_(std::move(name)), wait_(::epoll_wait), shared_(loop) {}
  ~FolderWatch() { Stop(); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // inotify, its source and the timer on the loop (and the loop's thread); or why one of them
  // cannot be had.
  absl::Status Start();
  // Ends the watch's sources (after the callback in progress) and every watch. Idempotent.
  void Stop();

  // Watches `folder` for `mask` (IN_* flags); `callback` gets its events. A handle for Remove.
  absl::StatusOr<int> Add(const std::string& folder, uint32_t mask, Callback callback);
  void Remove(int handle);

  // Runs `failed` when the wait fails, and with an OK status when it works again. Set before
  // Start.
  void OnFailure(std::function<void(const absl::Status&)> failed) {
    on_failure_ = std::move(failed);
  }

  // Runs `after` once each batch of events has gone to the callbacks (one call per read).
  void OnBatch(std::function<void()> after) { on_batch_ = std::move(after); }
  // The timer: `fire` runs on the loop's thread at `at` (replacing what was set before); none
  // when `at` is empty. After Start.
  void SetTimer(std::optional<Clock::time_point> at, std::function<void()> fire = nullptr);

 private:
  struct Watch {
    int wd;
    Callback callback;
  };
  Loop& loop() { return shared_ != nullptr ? *shared_ : *own_; }
  void Readable();
  void Dispatch(const char* buf, size_t len);

  const std::string name_;
  const Loop::WaitFunction wait_;
  Loop* const shared_ = nullptr;
  std::unique_ptr<Loop> own_;  // while started, without a shared loop
  Fd inotify_;
  std::function<void()> on_batch_;
  std::function<void(const absl::Status&)> on_failure_;
  std::mutex mu_;
  std::map<int, Watch> watches_;  // guarded by mu_, by handle
  int next_handle_ = 1;           // guarded by mu_
  std::function<void()> fire_;    // guarded by mu_
  // The loop's ids of the inotify source, the timer and the failure callback; 0: none.
  Loop::Id source_ = 0, timer_ = 0, failure_ = 0;  // guarded by mu_
};

}  // namespace brantix::sys
