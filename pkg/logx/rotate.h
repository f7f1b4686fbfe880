#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/fd.h"

namespace brantix::logx {

struct RotateOptions {
  std::string filename = {};
  int64_t max_size = int64_t{100} * 1024 * 1024;
  int max_backups = 7;
  std::chrono::hours max_age = std::chrono::hours(24 * 30);
  // Wall clock, for backup names and the age limit; tests inject their own.
  std::function<std::chrono::system_clock::time_point()> now = [] { return sys::WallNow(); };
};

// Whether `filename` can be a log file: a regular file, a symbolic link to one, or nothing yet.
// A device, a FIFO or a folder (or a link to one) is refused: rotation would move it aside.
absl::Status CheckLogPath(const std::string& filename);

// A log file that is opened on the first write, continued across restarts and moved aside to
// name-<UTC time>.ext before a write that would take it past max_size. After each rotation, and
// once at the first open, a background task removes backups beyond max_backups or max_age.
//
// A file that someone else moved away or deleted is noticed at a write (looked for at most once a
// second) and continued in a new file at the path; Reopen does the same at once.
class RotatingWriter : public Writer {
 public:
  explicit RotatingWriter(RotateOptions opts);
  ~RotatingWriter() override;

  absl::Status Write(std::string_view line) override;
  // Whole lines: as many as fit in the file with one write, the file rotated between lines.
  absl::Status WriteLines(std::string_view lines) override;
  void Reopen() override;

  // Blocks until no clean-up is pending or running (for tests).
  void WaitForCleanup();

  // "agent-2025-03-04T02-20-30.123.log" for "agent.log" at that UTC time.
  static std::string BackupName(const std::string& filename,
                                std::chrono::system_clock::time_point t);

 private:
  // These four are called with mu_ held.
  absl::Status OpenExistingOrNew(size_t write_len);
  absl::Status OpenNew();
  absl::Status Rotate();
  // Closes the file when the path no longer names it; looks at most once a second.
  void CheckStillThere();
  void RequestCleanup();
  void CleanupLoop();
  void CleanupOnce();

  const RotateOptions opts_;
  std::mutex mu_;
  sys::Fd fd_;                                     // guarded by mu_
  int64_t size_ = 0;                               // guarded by mu_
  bool torn_ = false;                              // guarded by mu_
  std::chrono::system_clock::time_point checked_;  // guarded by mu_; path last looked at

  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  bool cleanup_pending_ = false;  // guarded by cleanup_mu_
  bool cleanup_running_ = false;  // guarded by cleanup_mu_
  bool stopping_ = false;         // guarded by cleanup_mu_
  bool cleaner_alive_ = false;    // guarded by cleanup_mu_: cleaner_ runs and will take a request
  std::thread cleaner_;           // started by a clean-up request, ends when none is left
};

}  // namespace brantix::logx
