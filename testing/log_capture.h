#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/logx/logger.h"

namespace brantix::testing {

// Installs a process-wide logger at the debug level whose lines the test can read.
class LogCapture {
 public:
  // The capture of this process; installs it on first use.
  static LogCapture& Get();

  std::vector<std::string> Lines();
  // Lines whose "msg" is `msg`.
  std::vector<std::string> WithMsg(const std::string& msg);
  // Waits until `count` lines have "msg" `msg`; false after `limit`.
  bool WaitForMsg(const std::string& msg, size_t count, std::chrono::milliseconds limit);
  void Clear();

 private:
  friend class CaptureWriter;
  std::mutex mu_;
  std::condition_variable added_;
  std::vector<std::string> lines_;
};

}  // namespace brantix::testing
