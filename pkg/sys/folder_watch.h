#pragma once

#include <poll.h>
#include <sys/inotify.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "pkg/sys/fd.h"

namespace brantix::sys {

// Folders watched through inotify, on a thread of its own that sleeps in poll(2) until an event,
// its timer or Stop wakes it. Each folder is added with the events of interest and a callback;
// callbacks run on the watch's thread, may add and remove watches, and set the timer.
//
// A queue overflow (events were lost) reaches every callback as an event with IN_Q_OVERFLOW.
// Failures are told, never swallowed: Add says why a folder cannot be watched ("inotify_add_watch
// PATH: no space left on device": the system's watch limit), Start why there is no watch at all,
// and OnFailure's callback when the wait itself fails ("poll: reason"): once, on the watch's
// thread, which then tries again every kRetry until the wait works (told with an OK status) or
// Stop.
class FolderWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Event {
    uint32_t mask;
    std::string_view name;  // empty for an event of the folder itself
  };
  using Callback = std::function<void(const Event&)>;

  // The wait, poll(2) unless a test gives one that fails.
  using PollFunction = int (*)(pollfd*, nfds_t, int);

  explicit FolderWatch(std::string name, PollFunction poll = ::poll)
      : name_(std::move(name)), poll_(poll) {}
  ~FolderWatch() { Stop(); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // inotify, the stop event and the thread; or why one of them cannot be had.
  absl::Status Start();
  // Ends the thread (after the callback in progress) and every watch. Idempotent.
  void Stop();

  // Watches `folder` for `mask` (IN_* flags); `callback` gets its events. A handle for Remove.
  absl::StatusOr<int> Add(const std::string& folder, uint32_t mask, Callback callback);
  void Remove(int handle);

  static constexpr std::chrono::milliseconds kRetry{100};
  // Runs `failed` when the wait fails, and with an OK status when it works again. Set before
  // Start.
  void OnFailure(std::function<void(const absl::Status&)> failed) {
    on_failure_ = std::move(failed);
  }

  // Runs `after` once each batch of events has gone to the callbacks (one call per read).
  void OnBatch(std::function<void()> after) { on_batch_ = std::move(after); }
  // The timer: `fire` runs on the watch's thread at `at` (replacing what was set before); none
  // when `at` is empty.
  void SetTimer(std::optional<Clock::time_point> at, std::function<void()> fire = nullptr);

 private:
  struct Watch {
    int wd;
    Callback callback;
  };
  void Loop();
  void Dispatch(const char* buf, size_t len);
  void Wake();

  const std::string name_;
  const PollFunction poll_;
  Fd inotify_, stop_;
  std::thread thread_;
  std::function<void()> on_batch_;
  std::function<void(const absl::Status&)> on_failure_;
  std::mutex mu_;
  std::map<int, Watch> watches_;  // guarded by mu_, by handle
  int next_handle_ = 1;           // guarded by mu_
  std::optional<Clock::time_point> timer_;  // guarded by mu_
  std::function<void()> fire_;              // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
};

}  // namespace brantix::sys
