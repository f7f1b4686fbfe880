#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "pkg/tlsx/pem.h"

namespace brantix::tlsx {

// A channel's material, re-read when the files change. A new set is taken only when every file
// passes Load; until then the last good one stays (a pair caught between the renames of its two
// files is never used).
class Source {
 public:
  // Loads the files once; the error of Load when they do not pass.
  static absl::StatusOr<std::shared_ptr<Source>> Open(Files files);

  // Reads the files again; true when a new, different set was taken. A set that does not pass
  // is logged once (as a warning) and otherwise ignored.
  bool Reload();
  std::shared_ptr<const Material> Current() const;
  const Files& files() const { return files_; }
  // Runs after each change taken by Reload (before Reload returns). Set before anything reloads;
  // whatever it refers to outlives the reloading.
  void OnChange(std::function<void(const Material&)> f) { on_change_ = std::move(f); }

 private:
  explicit Source(Files files) : files_(std::move(files)) {}
  const Files files_;
  std::function<void(const Material&)> on_change_;
  mutable std::mutex mu_;
  std::shared_ptr<const Material> current_;  // guarded by mu_
  std::string last_rejected_;                // guarded by mu_
};

// How a channel is secured, for the log: "plaintext", "TLS" or "mutual TLS".
std::string_view Mode(const Source* source);

// Logs a channel's mode with its certificate's subject and expiry.
void LogChannel(std::string_view channel, const Source* source);

// Warns about each certificate of the sources that expires within 14 days (or has expired).
void WarnExpiring(std::string_view channel, const Source& source, SystemClock::time_point now);

}  // namespace brantix::tlsx
