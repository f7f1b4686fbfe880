#pragma once

#include <functional>
#include <mutex>

#include "absl/status/statusor.h"
#include "agent.grpc.pb.h"
#include "pkg/grpcx/audit.h"
#include "pkg/grpcx/caller.h"
#include "pkg/grpcx/events.h"
#include "pkg/obs/obs.h"

namespace brantix::grpcx {

// What the agent says of itself (brantix.v1.Agent/Status), filled by whoever runs the server.
using StatusSource =
    std::function<void(const brantix::v1::StatusRequest&, brantix::v1::StatusResponse*)>;
// Starts or ends the drain (brantix.v1.Agent/SetDrain): the drain now in force, or why not.
using DrainSetter =
    std::function<absl::StatusOr<brantix::v1::Drain>(const brantix::v1::SetDrainRequest&)>;

// Asks a guest of its interfaces (brantix.v1.Agent/GuestInfo): `done` is called once with the
// answer, from any thread.
using GuestAsker = std::function<void(
    const std::string& vm, std::function<void(absl::StatusOr<brantix::v1::GuestInfo>)> done)>;

// Status answers on their way to their callers (built, not yet taken by the peer): at most
// `max_answers` and `max_bytes` of them, so that peers that ask and never read cannot make the
// agent hold an answer each.
class AnswersInFlight {
 public:
  AnswersInFlight(int max_answers, size_t max_bytes)
      : max_answers_(max_answers), max_bytes_(max_bytes) {}
  // Takes room for an answer of `bytes`; false when there is none (nothing taken).
  bool Take(size_t bytes);
  void Give(size_t bytes);

 private:
  const int max_answers_;
  const size_t max_bytes_;
  std::mutex mu_;
  int answers_ = 0;   // guarded by mu_
  size_t bytes_ = 0;  // guarded by mu_
};

inline constexpr int kMaxStatusAnswers = 64;
inline constexpr size_t kMaxStatusBytes = 32 << 20;
inline constexpr char kTooManyStatusAnswers[] = "too many status answers in flight";

// brantix.v1.Agent on gRPC's callback API: answered at once on gRPC's own thread, never queued
// behind the control calls; callers the gate refuses are answered PERMISSION_DENIED. Status
// answers in flight are bounded (AnswersInFlight): past the bound RESOURCE_EXHAUSTED. Every call
// is counted under its method's name. Without a DrainSetter, SetDrain answers UNIMPLEMENTED;
// without a GuestAsker, GuestInfo does. GuestInfo is answered when the asker is done, not on the
// thread that took it in.
class StatusService final : public brantix::v1::Agent::CallbackService {
 public:
  // SetDrain calls go into `audit` when there is one.
  StatusService(const CallerGate& gate, StatusSource source, DrainSetter set_drain,
                GuestAsker guest_info, obs::Observer& observer, AuditTrail* audit = nullptr,
                EventLog* events = nullptr)
      : gate_(gate),
        source_(std::move(source)),
        set_drain_(std::move(set_drain)),
        guest_info_(std::move(guest_info)),
        observer_(observer),
        audit_(audit),
        events_(events) {}

  grpc::ServerUnaryReactor* Status(grpc::CallbackServerContext* context,
                                   const brantix::v1::StatusRequest* request,
                                   brantix::v1::StatusResponse* response) override;
  grpc::ServerUnaryReactor* SetDrain(grpc::CallbackServerContext* context,
                                     const brantix::v1::SetDrainRequest* request,
                                     brantix::v1::Drain* response) override;
  grpc::ServerUnaryReactor* GuestInfo(grpc::CallbackServerContext* context,
                                      const brantix::v1::GuestInfoRequest* request,
                                      brantix::v1::GuestInfo* response) override;
  grpc::ServerWriteReactor<brantix::v1::Event>* Watch(
      grpc::CallbackServerContext* context, const brantix::v1::WatchRequest* request) override;

 private:
  const CallerGate& gate_;
  AnswersInFlight answers_{kMaxStatusAnswers, kMaxStatusBytes};
  const StatusSource source_;
  const DrainSetter set_drain_;
  const GuestAsker guest_info_;
  obs::Observer& observer_;
  AuditTrail* const audit_;
  EventLog* const events_;
};

}  // namespace brantix::grpcx
