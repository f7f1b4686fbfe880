/*
 * Keeps the process's log lines in memory for tests to query. The logger hands each line to a
 * writer that appends it under the capture's mutex and wakes waiters; the readers take the same
 * mutex, so a query sees whole lines only. Get must run before anything else builds the process's
 * logger, or it aborts.
 */
#include "testing/log_capture.h"

#include <cstdlib>

namespace brantix::testing {

class CaptureWriter : public logx::Writer {
 public:
  explicit CaptureWriter(LogCapture* c) : c_(c) {}
  absl::Status Write(std::string_view line) override {
    std::lock_guard lock(c_->mu_);
    c_->lines_.emplace_back(line);
    c_->added_.notify_all();
    return absl::OkStatus();
  }

 private:
  LogCapture* c_;
};

LogCapture& LogCapture::Get() {
  static LogCapture* capture = [] {
    auto* c = new LogCapture();
    if (!logx::InstallLogger(
            std::make_unique<logx::Logger>(std::make_unique<CaptureWriter>(c),
                                           logx::LoggerOptions{.level = logx::Level::kDebug}))) {
      std::abort();  // the logger was built before the capture: a test setup error
    }
    return c;
  }();
  return *capture;
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::WithMsg(const std::string& msg) {
  // The quotes around the value make the match exact: "up" does not find "upload". The text is
  // searched for as given, with no JSON escaping applied here.
  std::string needle = "\"msg\":\"" + msg + "\"";
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

bool LogCapture::WaitForMsg(const std::string& msg, size_t count, std::chrono::milliseconds limit) {
  std::string needle = "\"msg\":\"" + msg + "\"";
  std::unique_lock lock(mu_);
  return added_.wait_for(lock, limit, [&] {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n >= count;
  });
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace brantix::testing
