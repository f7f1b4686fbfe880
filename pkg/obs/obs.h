#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace brantix::obs {

// What the agent's components tell about their work, for its metrics. Handed to each one; any
// method may be called from any thread. The base does nothing, so one without metrics passes none.
class Observer {
 public:
  virtual ~Observer() = default;
  // A control call ended with the gRPC status code named `code` ("OK", "UNKNOWN", ...).
  virtual void ControlCall(std::string_view /*method*/, std::string_view /*code*/,
                           double /*seconds*/) {}
  // A program of `kind` ("script", "virsh", "qemu-img") started, and ended with `outcome`.
  virtual void ProgramStarted(std::string_view /*kind*/) {}
  virtual void ProgramEnded(std::string_view /*kind*/, std::string_view /*outcome*/) {}
  // A script download ended: "installed", "digest_mismatch" or "failed".
  virtual void ScriptDownload(std::string_view /*outcome*/) {}
  // A script's publisher signature was checked before a run: "verified", "unsigned" (none, and
  // none required) or why it was refused ("missing", "garbled", "not_allowed", ...).
  virtual void ScriptSignature(std::string_view /*outcome*/) {}
  // A health check could not tell (another exit status, a signal, its deadline).
  virtual void HealthCheckFailed(std::string_view /*check*/) {}
  // A call's traceparent was not a W3C trace context, and was ignored.
  virtual void TraceParentIgnored() {}
};

// The names of the gRPC status codes, by their number, as ControlCall reports them.
inline constexpr std::string_view kCodeNames[] = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

// The observer that does nothing.
inline Observer& NoObserver() {
  static Observer none;
  return none;
}

// What a long-lived component of the agent looks like to the App: started once, asked for its
// health, stopped once (in the reverse order of the starts). Stop is idempotent and returns once
// the component has stopped; one that never started stops at once.
enum class Health { kStarting, kServing, kNotServing, kStopped };

class Component {
 public:
  virtual ~Component() = default;
  virtual std::string_view Name() const = 0;
  // Returns once the component runs, or why it cannot.
  virtual absl::Status Start() = 0;
  virtual Health health() const = 0;
  virtual void Stop() = 0;
};

}  // namespace brantix::obs
