#include "pkg/grpcx/operation.h"

#include <algorithm>

#include "pkg/calls/vm_key.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/handoff.h"
#include "pkg/sys/utf8.h"

namespace brantix::grpcx {
namespace {

// The outcome of an operation whose callers have all gone.
Outcome Gone() {
  return {grpc::Status(grpc::StatusCode::CANCELLED, std::string(ctx::Canceled().message())), "",
          ""};
}

// Whether an idempotency key keeps this answer for a retry: what a program that ran came to (its
// output, its exit status, its deadline), and a refusal that will not change (INVALID_ARGUMENT).
// Not what ended before anything ran (a download, a digest check, no place, the stop), which a
// retry may get past, nor a run that its callers or the stop cut short.
bool Kept(const Outcome& o) {
  const grpc::StatusCode code = o.status.error_code();
  if (code == grpc::StatusCode::INVALID_ARGUMENT) return true;
  if (!o.ran) return false;
  return code != grpc::StatusCode::CANCELLED && code != grpc::StatusCode::UNAVAILABLE &&
         code != grpc::StatusCode::RESOURCE_EXHAUSTED;
}

}  // namespace

int WaitingBeside(CallHost& host, int lane) {
  return host.vms.waiting(lane) + host.joined[lane].load();
}

bool RoomToWait(CallHost& host, int lane) {
  return host.lanes[lane].HasRoom(WaitingBeside(host, lane));
}

// ---- CallReactor ----

CallReactor::CallReactor(grpc::CallbackServerContext* context, CallInfo info, CallHost& host,
                         grpc::ByteBuffer* response)
    : context_(context), info_(std::move(info)), host_(host), response_(response) {
  if (context->deadline() != std::chrono::system_clock::time_point::max()) {
    auto left = context->deadline() - sys::WallNow();
    deadline_ = sys::SteadyNow() + std::chrono::duration_cast<ctx::Clock::duration>(left);
  }
  sys::HandOff(this);  // to the thread of OnCancel or OnDone
}

void CallReactor::Deliver(const Outcome& outcome, const Waits& waits, std::string_view joined,
                          std::string_view replayed) {
  Conclude(host_.observer, context_, info_, outcome.status, info_.method, waits, joined, replayed,
           &outcome.notes);
  if (outcome.status.ok()) {
    grpc::ByteBuffer encoded = outcome.response.Message();
    response_->Swap(&encoded);
  }
  sys::HandOff(this);
  Finish(outcome.status);
}

void CallReactor::OnCancel() {
  sys::TakeOver(this);
  // The server cancels a call whose deadline has passed; that is the deadline, not the peer.
  bool expired = deadline_ && sys::SteadyNow() + std::chrono::milliseconds(50) >= *deadline_;
  grpc::Status why =
      expired ? grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                             std::string(ctx::DeadlineExceeded().message()))
              : grpc::Status(grpc::StatusCode::CANCELLED, std::string(ctx::Canceled().message()));
  if (op_) op_->Detach(this, why);
  sys::HandOff(this);
}

void CallReactor::OnDone() {
  sys::TakeOver(this);
  delete this;
}

// ---- Operation ----

Operation::Operation(CallHost& host, std::string identity, std::string vm, const CallInfo& first,
                     std::optional<ctx::Clock::time_point> deadline, Body body)
    : host_(host),
      identity_(std::move(identity)),
      vm_(std::move(vm)),
      first_(first),
      lane_(calls::LaneOf(first.method)),
      place_(host.lanes[static_cast<int>(lane_)]),
      body_(std::move(body)) {
  // An operation that runs on after its callers have gone is bounded by its own limits only.
  if (host.finish_abandoned.load()) {
    std::tie(ctx_, cancel_) = ctx::WithCancel(host.calls);
  } else {
    ctx::Movable m = ctx::WithMovableDeadline(host.calls, deadline);
    ctx_ = std::move(m.ctx);
    cancel_ = std::move(m.cancel);
    later_ = std::move(m.later);
  }
}

bool Operation::Attach(CallReactor* caller, const std::string& key) {
  std::lock_guard lock(mu_);
  if (state_ == State::kEnded) return false;
  callers_.push_back(caller);
  if (caller->info().id != first_.id) {
    ++host_.joined[static_cast<int>(lane_)];
    if (later_) later_(caller->deadline());  // its deadline holds for it
  }
  if (!key.empty()) keys_.insert(key);
  return true;
}

void Operation::Begin() {
  {
    std::lock_guard lock(mu_);
    self_ = shared_from_this();
  }
  // A VM that is being made may not be known by its name yet: a call that names one the host
  // does not know waits for the makings before it.
  const bool maker = first_.method == "CreateVM" || first_.method == "ReCreateVM";
  host_.vms.Enter(vm_, this,
                  maker                                        ? calls::VmTurns::Kind::kMaker
                  : vm_.rfind(calls::kUnknownVmPrefix, 0) == 0 ? calls::VmTurns::Kind::kAfterMakers
                                                               : calls::VmTurns::Kind::kPlain,
                  static_cast<int>(lane_));
}

bool Operation::Unwanted() const {
  const auto now = sys::SteadyNow();
  return std::none_of(callers_.begin(), callers_.end(), [&](CallReactor* c) {
    std::optional<ctx::Clock::time_point> d = c->deadline();
    return !d || *d > now;
  });
}

void Operation::Detach(CallReactor* caller, const grpc::Status& why) {
  State state;
  bool abandoned;
  {
    std::lock_guard lock(mu_);
    auto it = std::find(callers_.begin(), callers_.end(), caller);
    if (it == callers_.end()) return;  // answered already
    callers_.erase(it);
    if (caller->info().id != first_.id) --host_.joined[static_cast<int>(lane_)];
    state = state_;
    // What has not started yet is dropped whatever finish_abandoned says.
    abandoned = state == State::kRunning ? Abandoned() : Unwanted();
  }
  // Nobody waits for it any more: out of the lines at once, or cut short while it runs, before
  // the caller hears. A line it has just left lets it find out itself (Go and Start look again).
  // The last caller left at its deadline, which is the operation's own when it was the latest:
  // that deadline ends the run, as a timeout. A later one (a caller with a later deadline
  // cancelled before) is not waited for.
  if (abandoned) {
    grpc::Status gone(grpc::StatusCode::CANCELLED, std::string(ctx::Canceled().message()));
    bool withdrawn = (state == State::kWaitingVm && host_.vms.Withdraw(this, gone)) ||
                     (state == State::kWaitingPlace && place_.Withdraw(this, gone));
    std::optional<ctx::Clock::time_point> own = ctx_->Deadline();
    bool at_deadline = why.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && own &&
                       *own <= sys::SteadyNow() + std::chrono::milliseconds(50);
    if (!withdrawn && !at_deadline) cancel_();
  }
  caller->Deliver({why, "", ""}, {}, caller->info().id == first_.id ? "" : first_.id);
}

void Operation::Go() {
  bool abandoned;
  {
    std::lock_guard lock(mu_);
    holds_turn_ = true;
    if (waited_for_vm()) waits_.vm = sys::SteadyNow() - created_;
    abandoned = Unwanted();
    if (!abandoned) state_ = State::kWaitingPlace;
  }
  if (abandoned) return End(Gone());
  place_.Enter(this);
}

bool Operation::Start() {
  bool abandoned;
  {
    std::lock_guard lock(mu_);
    abandoned = Unwanted();
    if (!abandoned) {
      state_ = State::kRunning;
      if (calls::Admission::Waiter::waited()) {
        waits_.place = sys::SteadyNow() - created_ - waits_.vm;
      }
    }
  }
  // An operation that does not start ends itself; admission gives its place to the next.
  if (abandoned) {
    End(Gone());
    return false;
  }
  absl::Status started = host_.workers.Submit([self = shared_from_this()] { self->Run(); });
  if (started.ok()) return true;
  {
    std::lock_guard lock(mu_);
    state_ = State::kWaitingPlace;
  }
  End({grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(started.message())), "", ""});
  return false;
}

void Operation::Drop(const grpc::Status& status) { End({status, "", ""}); }

void Operation::Run() {
  Outcome outcome;
  {
    // What the handler logs carries the id of the call that started the operation.
    std::vector<std::pair<std::string, std::string>> fields = {{"call", first_.id}};
    if (!first_.caller.names.empty()) fields.emplace_back("peerName", first_.caller.names[0]);
    logx::ThreadFields scope(std::move(fields));
    outcome = body_(ctx_);
  }
  End(std::move(outcome));
}

void Operation::End(Outcome outcome) {
  outcome.call_id = first_.id;
  std::vector<CallReactor*> callers;
  std::set<std::string> keys;
  State was;
  Waits waits;
  bool turn;
  std::shared_ptr<Operation> self;
  const bool kept = Kept(outcome);
  auto keep = [&](const std::set<std::string>& under, const std::set<std::string>& done) {
    if (!kept) return;
    for (const std::string& key : under) {
      if (done.count(key)) continue;
      host_.replay.Put(key, identity_,
                       {static_cast<int>(outcome.status.error_code()),
                        outcome.status.error_message(), outcome.response, outcome.call_id});
    }
  };
  // The answer is kept while callers may still join (they get it from the operation), before
  // the operation stops taking them (later ones find the kept answer) and before it is
  // forgotten: a retry finds the one or the other, never neither.
  {
    std::lock_guard lock(mu_);
    if (ending_) return;
    ending_ = true;
    keys = keys_;
  }
  keep(keys, {});
  {
    std::lock_guard lock(mu_);
    was = state_;
    state_ = State::kEnded;
    callers.swap(callers_);
    for (CallReactor* c : callers) {
      if (c->info().id != first_.id) --host_.joined[static_cast<int>(lane_)];
    }
    waits = waits_;
    turn = holds_turn_;
    self = std::move(self_);
    keep(keys_, keys);  // keys of callers that joined meanwhile
  }
  if (on_end_) on_end_(this);
  cancel_();
  // What it held goes to the next in line (a place to run, its VM's turn) before the answers go
  // out: a caller that has its answer never sees its call still counted as running.
  if (was == State::kRunning) place_.Leave();
  if (turn) host_.vms.Leave(vm_);
  for (CallReactor* c : callers) {
    c->Deliver(outcome, c->info().id == first_.id ? waits : Waits{},
               c->info().id == first_.id ? "" : first_.id);
  }
}

// ---- Operations ----

void Operations::Join(CallReactor* caller, const std::string& identity, const std::string& key,
                      const std::function<std::shared_ptr<Operation>()>& make) {
  using Joined = calls::Joins<Operation>;
  // A caller joins an operation in progress, and then waits like one in line: within its lane's
  // bound.
  auto join = [&](const std::shared_ptr<Operation>& o) {
    if (!RoomToWait(host_, static_cast<int>(o->lane()))) return Joined::Tried::kFull;
    return o->Attach(caller, key) ? Joined::Tried::kJoined : Joined::Tried::kEnded;
  };
  auto begin = [&] {
    std::shared_ptr<Operation> op = make();
    op->OnEnd([this](Operation* o) { joins_.Forget(o); });
    op->Attach(caller, key);
    return op;
  };
  Joined::Decision d = joins_.Enter(identity, key, join, begin);
  switch (d.verdict) {
    case Joined::Verdict::kTaken:
      caller->Deliver(
          {grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "idempotency-key " +
                            sys::ToValidUtf8(sys::Clip(std::string(calls::KeyOf(key)), 128)) +
                            " was used for another request"),
           "", ""},
          {}, "");
      return;
    case Joined::Verdict::kFull:
      caller->Deliver(
          {grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, calls::kTooManyCalls), "", ""}, {},
          "");
      return;
    case Joined::Verdict::kReplayed:
      caller->Deliver({grpc::Status(static_cast<grpc::StatusCode>(d.kept->code), d.kept->message),
                       d.kept->response, d.kept->call_id},
                      {}, "", d.kept->call_id);
      return;
    case Joined::Verdict::kJoined:
      caller->Follow(d.op);
      return;
    case Joined::Verdict::kNew:
      caller->Follow(d.op);
      d.op->Begin();
      return;
  }
}

int Operation::callers() {
  std::lock_guard lock(mu_);
  return static_cast<int>(callers_.size());
}

int Operations::callers() {
  int n = 0;
  joins_.ForEach([&](Operation& op) { n += op.callers(); });
  return n;
}

}  // namespace brantix::grpcx
