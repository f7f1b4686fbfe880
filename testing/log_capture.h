#pragma once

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
  void Clear();

 private:
  friend class CaptureWriter;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace brantix::testing
