#pragma once

#include <functional>

#include "agent.grpc.pb.h"
#include "pkg/grpcx/caller.h"
#include "pkg/obs/obs.h"

namespace brantix::grpcx {

// What the agent says of itself (brantix.v1.Agent/Status), filled by whoever runs the server.
using StatusSource =
    std::function<void(const brantix::v1::StatusRequest&, brantix::v1::StatusResponse*)>;

// brantix.v1.Agent on gRPC's callback API: answered at once on gRPC's own thread, never queued
// behind the control calls; callers the gate refuses are answered PERMISSION_DENIED. Every call
// is counted under the method "Status".
class StatusService final : public brantix::v1::Agent::CallbackService {
 public:
  StatusService(const CallerGate& gate, StatusSource source, obs::Observer& observer)
      : gate_(gate), source_(std::move(source)), observer_(observer) {}

  grpc::ServerUnaryReactor* Status(grpc::CallbackServerContext* context,
                                   const brantix::v1::StatusRequest* request,
                                   brantix::v1::StatusResponse* response) override;

 private:
  const CallerGate& gate_;
  const StatusSource source_;
  obs::Observer& observer_;
};

}  // namespace brantix::grpcx
