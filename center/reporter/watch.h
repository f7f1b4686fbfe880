#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "pkg/obs/obs.h"
#include "pkg/sys/folder_watch.h"

namespace brantix::reporter {

// What changed on the host since the last report: the domains whose files changed (by the name
// of "NAME.xml"), or anything at all (events were lost, a folder came back).
struct HostChanges {
  std::set<std::string> domains;
  bool all = false;
};

// Watches folders (libvirt's domain definitions and run state) and calls `changed` when a
// "*.xml" file in one of them is created, written, removed or renamed, once per batch of events
// read. A folder that does not exist yet, or that goes away (libvirtd restarted, libvirt
// removed), is waited for through its nearest existing parent and watched again when it
// appears, which changes everything; so does a queue overflow. A folder that cannot be watched
// (the system's inotify watch limit reached) is logged once, with the cause, and counted; the
// periodic pass still sees what it misses.
class HostWatch : public obs::Component {
 public:
  // On `loop` when given (it must be running by Start), else on a thread of its own.
  HostWatch(std::vector<std::string> folders, std::function<void(const HostChanges&)> changed,
            sys::Loop* loop = nullptr);
  ~HostWatch() override { Stop(); }
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  std::string_view Name() const override { return "host watch"; }
  // Fails when inotify or a thread cannot be had, or the watch's thread does not set the watches
  // within kArmLimit: the caller goes on without it.
  static constexpr std::chrono::seconds kArmLimit{10};
  absl::Status Start() override;
  obs::Health health() const override { return obs::Health::kServing; }
  void Stop() override;

  // Folders that could not be watched, since the start.
  uint64_t watch_failures() const { return failures_.load(std::memory_order_relaxed); }

 private:
  struct Target {
    std::string path;        // the folder, without a trailing '/'
    int handle = -1;         // its watch, or that of `waiting_on` while it does not exist
    std::string waiting_on;  // empty when the folder itself is watched
  };
  // Drops every watch and sets them again: each folder itself, or its nearest existing parent.
  void Rearm();
  // A watch on `path`; kAbsent when it does not exist (now), kUnwatchable when it cannot be
  // watched (the failure logged once and counted).
  static constexpr int kAbsent = -1;
  static constexpr int kUnwatchable = -2;
  int Add(const std::string& path, uint32_t mask, size_t target);
  void OnEvent(size_t target, const sys::FolderWatch::Event& e);
  void OnBatch();

  sys::FolderWatch watch_;
  std::vector<Target> targets_;  // touched by the watch's thread after Start
  const std::function<void(const HostChanges&)> changed_;
  HostChanges pending_;  // of the batch being read
  bool rearm_ = false;
  std::set<std::string> logged_;  // failures told already
  std::atomic<uint64_t> failures_{0};
};

}  // namespace brantix::reporter
