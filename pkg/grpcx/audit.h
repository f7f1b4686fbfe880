#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "grpcpp/grpcpp.h"
#include "pkg/logx/rotate.h"

namespace brantix::grpcx {

struct CallInfo;

// The audit trail: one JSON line when a call that may change the host is taken in and one when
// it is answered, for every such call. Never sampled: each line is appended with one write to a
// file of its own, rotated as the log file is and reopened at SIGHUP. A line that cannot be
// written is never dropped in silence: with `refuse` the call it starts is answered
// FAILED_PRECONDITION "audit trail unwritable: CAUSE" before anything runs; without, the call
// runs and the line is counted as lost.
class AuditTrail {
 public:
  struct Options {
    std::string file;
    bool refuse = true;
  };
  explicit AuditTrail(Options options);

  // What a start line says of the call besides who and which: the idempotency key, the script
  // and its digest, or the virsh action (empty values are left out).
  using Details = std::vector<std::pair<std::string, std::string>>;

  // The start line. An error (FAILED_PRECONDITION) when it could not be written and calls are
  // refused then.
  absl::Status Start(const CallInfo& call, const Details& details);
  // The end line: the outcome, the duration, whether the call joined another or was a replay,
  // and what its work noted (a program's exit status, who signed its script).
  void End(const CallInfo& call, const grpc::Status& status,
           std::chrono::steady_clock::duration took, std::string_view joined,
           std::string_view replayed, const std::vector<logx::CallNote>* notes);

  void Reopen() { out_.Reopen(); }
  uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }

 private:
  absl::Status Write(std::string line);

  const bool refuse_;
  logx::RotatingWriter out_;
  std::atomic<uint64_t> lost_{0};
};

}  // namespace brantix::grpcx
