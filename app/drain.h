#pragma once

#include <ctime>
#include <mutex>
#include <string>

#include "absl/status/statusor.h"
#include "agent.pb.h"

namespace brantix::app {

// Whether new VMs may be placed on this host. An operator starts and ends a drain (brantixctl
// drain), and the host's health checks start and end one of their own; while either lasts
// CreateVM and ReCreateVM are refused and everything else goes on. The operator's wins: it is
// the one shown while both are on, a passing check never ends it, and ending it leaves a health
// drain on. The operator's is kept in a file, so that it outlives a restart and an upgrade:
// written whole to a new file and renamed over the old one, so a crash leaves the one or the
// other. The health drain is found again by the checks after a restart.
class DrainState {
 public:
  // `file` keeps the state ("": kept in memory only).
  explicit DrainState(std::string file) : file_(std::move(file)) {}

  // Takes the kept state. No file: not draining. A file that cannot be read or understood is
  // taken as not draining and said (the error is returned, for the log).
  absl::Status Load();

  // Starts (with `reason`) or ends the operator's drain at `now` and keeps it; gives the drain
  // then in force. When it cannot be kept, nothing changes and the error says why.
  absl::StatusOr<brantix::v1::Drain> Set(bool on, const std::string& reason, std::time_t now);

  // Starts (with `reason`) or ends the health checks' drain; whether that changed anything.
  bool SetHealth(bool on, const std::string& reason, std::time_t now);

  // The drain in force ("on" false: none): the operator's when on, else the health checks'.
  brantix::v1::Drain Now() const;
  // Whether each source drains now.
  bool OperatorOn() const;
  bool HealthOn() const;
  // Why a new VM may not be placed here ("host is draining: REASON"), or "" when it may; of the
  // drain in force, or of `drain`.
  std::string Refusal() const;
  static std::string RefusalOf(const brantix::v1::Drain& drain);

  // The longest reason kept (a longer one is cut).
  static constexpr size_t kMaxReason = 512;

 private:
  absl::Status Keep(const brantix::v1::Drain& drain) const;

  const std::string file_;
  mutable std::mutex mu_;
  brantix::v1::Drain operator_;  // guarded by mu_
  brantix::v1::Drain health_;    // guarded by mu_
};

}  // namespace brantix::app
