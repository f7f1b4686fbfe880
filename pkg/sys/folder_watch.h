#pragma once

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
// PATH: no space left on device": the system's watch limit), Start why there is no watch at all.
class FolderWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Event {
    uint32_t mask;
    std::string_view name;  // empty for an event of the folder itself
  };
  using Callback = std::function<void(const Event&)>;

  explicit FolderWatch(std::string name) : name_(std::move(name)) {}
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
  Fd inotify_, stop_;
  std::thread thread_;
  std::function<void()> on_batch_;
  std::mutex mu_;
  std::map<int, Watch> watches_;  // guarded by mu_, by handle
  int next_handle_ = 1;           // guarded by mu_
  std::optional<Clock::time_point> timer_;  // guarded by mu_
  std::function<void()> fire_;              // guarded by mu_
};

}  // namespace brantix::sys
