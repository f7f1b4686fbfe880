#pragma once

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "pkg/obs/obs.h"

namespace brantix::reporter {

// Watches folders (libvirt's domain definitions and run state) through inotify and calls
// `changed` when a "*.xml" file in one of them is created, written, removed or renamed, once per
// batch of events read. A folder that does not exist yet, or that goes away (libvirtd restarted,
// libvirt removed), is waited for through its nearest existing parent and watched again when it
// appears, which counts as a change; so does a queue overflow. Nothing is polled: the thread
// sleeps in poll(2) until inotify or Stop wakes it.
class HostWatch : public obs::Component {
 public:
  HostWatch(std::vector<std::string> folders, std::function<void()> changed);
  ~HostWatch() override { Stop(); }
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  std::string_view Name() const override { return "host watch"; }
  // Fails when inotify cannot be had (its limits reached): the caller goes on without it.
  absl::Status Start() override;
  obs::Health health() const override { return obs::Health::kServing; }
  void Stop() override;

 private:
  struct Target {
    std::string path;  // the folder, without a trailing '/'
    int wd = -1;       // the watch on it, or on `waiting_on` while it does not exist
    std::string waiting_on;  // empty when the folder itself is watched
  };
  void Loop();
  // Drops every watch and sets them again: each folder itself, or its nearest existing parent.
  void Rearm();
  // Handles one batch of events; true when it counts as a change.
  bool Handle(const char* buf, size_t len);

  std::vector<Target> targets_;  // touched only by the loop after Start
  std::set<int> watches_;        // every watch set since the last Rearm
  const std::function<void()> changed_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: written once to stop the loop
  std::thread thread_;
};

}  // namespace brantix::reporter
