#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "grpcpp/server_context.h"
#include "grpcpp/support/byte_buffer.h"
#include "grpcpp/support/server_callback.h"
#include "pkg/calls/admission.h"
#include "pkg/calls/joins.h"
#include "pkg/calls/replay.h"
#include "pkg/calls/vm_turns.h"
#include "pkg/ctx/context.h"
#include "pkg/grpcx/audit.h"
#include "pkg/grpcx/caller.h"
#include "pkg/grpcx/events.h"
#include "pkg/obs/obs.h"
#include "pkg/proto/control/handlers.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/handoff.h"
#include "pkg/workers/workers.h"

namespace brantix::grpcx {

// What a control call needs from the server around it.
struct CallHost {
  control_proto::Handlers& handlers;
  ctx::CtxPtr calls;  // cancelled: every operation in progress is cut short (CANCELLED)
  obs::Observer& observer;
  workers::Workers& workers;
  std::array<calls::Admission, calls::kLanes>& lanes;  // places to run, by calls::Lane
  calls::VmTurns& vms;
  // Callers joined to an operation of another caller and not yet answered, by lane.
  std::array<std::atomic<int>, calls::kLanes>& joined;
  calls::ReplayCache& replay;
  const CallerGate& gate;  // who may call
  // The VM a domain name stands for (its uuid, as the host's definitions say), or "" when it is
  // not known.
  std::function<std::string(const std::string& domain)> vm_of_domain;
  // Whether an operation whose callers all gave up runs on (to its own bounds) instead of being
  // cut short.
  std::atomic<bool>& finish_abandoned;
  // Why a new VM may not be placed now, or "" (none: always placeable).
  std::function<std::string()> placement_refusal = nullptr;
  AuditTrail* audit = nullptr;  // none: no audit trail
  EventLog* events = nullptr;   // none: calls are not told as events
};

// What waits in a lane beside the calls waiting for a place: operations waiting for their VM, and
// callers joined to an operation in progress; all of them together are at most the lane's
// max_queued.
int WaitingBeside(CallHost& host, int lane);
// Whether one more may wait in `lane` (a joined caller, an operation behind its VM).
bool RoomToWait(CallHost& host, int lane);

// A call's id: this process's random prefix and the call's number ("5f3a9c1e-42").
std::string NewCallId();

// What the fields of a request name, for the log: the machine and the action.
using Subject = std::vector<std::pair<std::string, std::string>>;

// Who and what a call is, for its entries.
struct CallInfo {
  std::string id = NewCallId();
  std::string_view method = {};
  Caller caller = {};
  Subject subject = {};
  std::chrono::steady_clock::time_point arrived = sys::SteadyNow();
  AuditTrail* audit = nullptr;   // set when the call was taken into the audit trail
  EventLog* events = nullptr;    // set when its start was told as an event
  std::string request_id = {};   // the caller's x-request-id
  std::string traceparent = {};  // the caller's trace context, when well-formed
};

// How an operation ended, as its callers get it: the status and, when OK, the encoded response.
struct Outcome {
  grpc::Status status;
  calls::Encoded response;  // shared by every caller it is given to
  std::string call_id;      // of the call that ran it
  bool ran = false;         // a program started on its way (else it ended before anything ran)
  std::vector<logx::CallNote> notes = {};  // for the call's closing entries (CallNotes)
};

// How long an operation waited, for its callers' entries.
struct Waits {
  std::chrono::steady_clock::duration vm{}, place{};
};

// The one entry that ends every call: its duration from its arrival, the waits of what it ran
// (its VM's turn, a place to run), and the id of the call whose run it joined or whose answer
// it was given again, if any; then what its work noted (logx::CallNotes).
using Notes = std::vector<logx::CallNote>;
void LogCallEnd(const CallInfo& call, const grpc::Status& status,
                std::chrono::steady_clock::duration took, const Waits& waits = {},
                std::string_view joined = {}, std::string_view replayed = {},
                const Notes* notes = nullptr);

std::string_view CodeName(grpc::StatusCode code);

// How every call the agent serves ends, whatever answers it (its operation, a refusal, a replay,
// the status service, an unknown method): counted under `counted_as` with its code and its time
// since arrival, its `call` entry written, and its id added: in the answer's headers when it
// carries a message, in its trailers when it fails, so that no headers go out before the outcome
// is known (a client's retry policy takes a call that got headers as committed). The caller
// finishes the call with `status` right after.
// The event of a control call's start or end ("operation_started", "operation_finished"): its id,
// method and VM.
brantix::v1::Event OperationEvent(std::string_view kind, const CallInfo& call);

void Conclude(obs::Observer& observer, grpc::CallbackServerContext* context, const CallInfo& call,
              const grpc::Status& status, std::string_view counted_as, const Waits& waits = {},
              std::string_view joined = {}, std::string_view replayed = {},
              const Notes* notes = nullptr);

class Operation;

// One control call: a reactor attached to the operation that answers it. It answers with the
// operation's outcome, or on its own when its caller goes away or its deadline passes first.
class CallReactor final : public grpc::ServerUnaryReactor {
 public:
  CallReactor(grpc::CallbackServerContext* context, CallInfo info, CallHost& host,
              grpc::ByteBuffer* response);

  const CallInfo& info() const { return info_; }
  // When the caller's deadline is (on the steady clock), if it has one.
  std::optional<ctx::Clock::time_point> deadline() const { return deadline_; }

  // Attaches to `op` (kept until the answer).
  void Follow(std::shared_ptr<Operation> op) {
    op_ = std::move(op);
    sys::HandOff(this);  // before the handler returns: OnCancel reads it on gRPC's thread
  }
  // The answer: counted, logged, sent. Called once.
  void Deliver(const Outcome& outcome, const Waits& waits, std::string_view joined,
               std::string_view replayed = {});

  void OnCancel() override;
  void OnDone() override;

 private:
  grpc::CallbackServerContext* const context_;
  const CallInfo info_;
  CallHost& host_;
  grpc::ByteBuffer* const response_;
  std::optional<ctx::Clock::time_point> deadline_;
  std::shared_ptr<Operation> op_;
};

// The work a request asks for, run once for every caller that asks for it while it waits or
// runs: the first caller's, and every identical call (same method, same request) that comes
// meanwhile. It takes its VM's turn (calls::VmTurns), then a place to run in its method's lane
// (calls::Admission), then a worker, and gives all back when it ends.
//
// It runs under a context of its own, bounded by the latest deadline among its callers (none
// while one has none): a caller that joins later moves it on; a caller that goes away, or whose
// own deadline passes, only leaves. When the last caller has gone before the operation started (it
// waited for its VM or for a place), it is dropped and never starts, whatever finish_abandoned
// says; when it has gone while the operation runs, its program is killed unless finish_abandoned
// holds, in which case it runs to its own bounds and its answer is kept for a retry (by
// idempotency key).
class Operation final : public calls::Admission::Waiter,
                        public calls::VmTurns::Waiter,
                        public std::enable_shared_from_this<Operation> {
 public:
  using Body = std::function<Outcome(const ctx::CtxPtr&)>;

  Operation(CallHost& host, std::string identity, std::string vm, const CallInfo& first,
            std::optional<ctx::Clock::time_point> deadline, Body body);

  const std::string& identity() const { return identity_; }
  calls::Lane lane() const { return lane_; }
  // Adds a caller; false once the operation has ended (the caller starts another one).
  bool Attach(CallReactor* caller, const std::string& idempotency_key);
  int callers();
  // The caller gave up with `why`: it is answered so, and leaves.
  void Detach(CallReactor* caller, const grpc::Status& why);
  // Takes its place in its VM's line.
  void Begin();
  // Set when the operation ends, to let the registry forget it.
  void OnEnd(std::function<void(Operation*)> f) { on_end_ = std::move(f); }

  void Go() override;
  bool Start() override;
  void Drop(const grpc::Status& status) override;

 private:
  enum class State { kWaitingVm, kWaitingPlace, kRunning, kEnded };
  void Run();
  // Ends the operation with `outcome`: every caller still attached gets it. Once.
  void End(Outcome outcome);
  // Whether every caller has gone (or its deadline has passed: it is about to go), so that
  // nothing waits for what has not started (with mu_ held).
  bool Unwanted() const;
  // Whether every caller has gone and what runs is to be cut short (with mu_ held).
  bool Abandoned() const { return callers_.empty() && !host_.finish_abandoned.load(); }

  CallHost& host_;
  const std::string identity_;
  const std::string vm_;
  const CallInfo first_;
  const calls::Lane lane_;
  calls::Admission& place_;  // its lane
  const Body body_;
  ctx::CtxPtr ctx_;
  ctx::CancelFunc cancel_;
  std::function<void(std::optional<ctx::Clock::time_point>)> later_;  // moves its deadline on
  std::function<void(Operation*)> on_end_;
  const std::chrono::steady_clock::time_point created_ = sys::SteadyNow();

  std::mutex mu_;
  State state_ = State::kWaitingVm;    // guarded by mu_
  bool ending_ = false;                // guarded by mu_: End has begun
  std::vector<CallReactor*> callers_;  // guarded by mu_
  std::set<std::string> keys_;         // guarded by mu_: idempotency keys of its callers
  Waits waits_;                        // guarded by mu_
  bool holds_turn_ = false;            // guarded by mu_
  std::shared_ptr<Operation> self_;    // keeps it alive until it has ended
};

// The operations in progress, by identity and by idempotency key (calls::Joins).
class Operations {
 public:
  explicit Operations(CallHost& host) : host_(host), joins_(host.replay) {}

  // What a new call gets (calls::Joins::Enter): a refusal (INVALID_ARGUMENT for a key another
  // request holds, RESOURCE_EXHAUSTED past its lane's bound), a kept answer again, or the
  // operation of an identical request in progress, or a new one begun for it (`make` builds it).
  void Join(CallReactor* caller, const std::string& identity, const std::string& key,
            const std::function<std::shared_ptr<Operation>()>& make);
  // Callers attached to operations in progress.
  int callers();

 private:
  CallHost& host_;
  calls::Joins<Operation> joins_;
};

}  // namespace brantix::grpcx
