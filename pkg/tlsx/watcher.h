#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "pkg/obs/obs.h"
#include "pkg/tlsx/source.h"

namespace brantix::tlsx {

// Watches the sources' files: reloads them soon after a file in their folders changes (and at
// least every 30 s), and repeats the expiry warnings once a day.
class Watcher : public obs::Component {
 public:
  struct Watched {
    std::string channel;  // for the log
    std::shared_ptr<Source> source;
  };
  explicit Watcher(std::vector<Watched> watched) : watched_(std::move(watched)) {}
  ~Watcher() override { Stop(); }

  std::string_view Name() const override { return "certificate watcher"; }
  absl::Status Start() override;
  obs::Health health() const override { return obs::Health::kServing; }
  void Stop() override;

 private:
  void Loop();
  void ReloadAll();

  std::vector<Watched> watched_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: written once to stop the loop
  std::thread thread_;
};

}  // namespace brantix::tlsx
