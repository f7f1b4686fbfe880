#pragma once

#include <functional>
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
  // Runs for each source at Start and after each change Reload takes (on the watcher's thread).
  using Taken = std::function<void(const std::string& channel, const Material& material)>;
  explicit Watcher(std::vector<Watched> watched, Taken taken = nullptr)
      : watched_(std::move(watched)), taken_(std::move(taken)) {}
  ~Watcher() override { Stop(); }

  std::string_view Name() const override { return "certificate watcher"; }
  absl::Status Start() override;
  obs::Health health() const override { return obs::Health::kServing; }
  void Stop() override;

 private:
  void Loop();
  void ReloadAll();

  std::vector<Watched> watched_;
  const Taken taken_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: written once to stop the loop
  std::thread thread_;
};

}  // namespace brantix::tlsx
