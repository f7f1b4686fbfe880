#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "pkg/obs/obs.h"
#include "pkg/sys/folder_watch.h"
#include "pkg/sys/offload.h"
#include "pkg/sys/periodic.h"
#include "pkg/tlsx/source.h"

namespace brantix::tlsx {

// Watches the sources' files: reloads them soon after a file in their folders changes (a burst of
// changes settles for 200 ms, at most 1 s) and at least every 30 s, and repeats the expiry
// warnings once a day. Without inotify (its limits reached) the files are read every 30 s.
class Watcher : public obs::Component {
 public:
  struct Watched {
    std::string channel;  // for the log
    std::shared_ptr<Source> source;
  };
  // Runs for each source at Start and after each change Reload takes (on the watcher's thread).
  using Taken = std::function<void(const std::string& channel, const Material& material)>;
  // Given a `loop`, the watch and its timers are on it and the files are read on a thread that
  // lives only while it reads; none: a thread of its own.
  explicit Watcher(std::vector<Watched> watched, Taken taken = nullptr, sys::Loop* loop = nullptr)
      : watched_(std::move(watched)),
        taken_(std::move(taken)),
        loop_(loop),
        watch_("brantix-tlswatch", loop) {}
  ~Watcher() override { Stop(); }

  std::string_view Name() const override { return "certificate watcher"; }
  absl::Status Start() override;
  obs::Health health() const override { return obs::Health::kServing; }
  void Stop() override;

  // From now on `channel` is read from `source` (a reload named other files); none: no longer
  // watched. The new files' folders are watched too once the watcher runs. Safe from any thread.
  void Replace(const std::string& channel, std::shared_ptr<Source> source);

 private:
  using Clock = sys::FolderWatch::Clock;
  void ReloadAll();
  // Reads the files again (on the reading thread, with a loop), and sets the next reading.
  void Fire();
  // The reading itself, and the daily expiry warnings.
  void Read();
  void Changed();
  void WatchFolders(const std::vector<Watched>& watched);
  std::vector<Watched> Snapshot() const;

  mutable std::mutex mu_;
  std::vector<Watched> watched_;   // guarded by mu_
  std::set<std::string> folders_;  // watched already; guarded by mu_
  bool watching_ = false;          // the folder watch runs; guarded by mu_
  const Taken taken_;
  sys::Loop* const loop_;
  sys::FolderWatch watch_;
  sys::Offload reads_{"brantix-tlsread"};    // with a loop
  std::unique_ptr<sys::Periodic> fallback_;  // without inotify
  std::optional<Clock::time_point> burst_;   // on the watch's thread: when changes began
  SystemClock::time_point next_warning_;     // read and set by Read, one at a time
};

}  // namespace brantix::tlsx
