/*
 * Answers the agent's Status call inside gRPC's callback: the gate decides first, the source fills
 * the response only for an admitted caller, and the observer gets the status code and the seconds
 * taken.
 */
#include "pkg/grpcx/status_service.h"

#include <chrono>

#include "pkg/grpcx/operation.h"

namespace brantix::grpcx {

grpc::ServerUnaryReactor* StatusService::Status(grpc::CallbackServerContext* context,
                                                const brantix::v1::StatusRequest* request,
                                                brantix::v1::StatusResponse* response) {
  const auto start = std::chrono::steady_clock::now();
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  grpc::Status status;
  if (!gate_.Admit(CallerOf(*context), "/brantix.v1.Agent/Status")) {
    status = Refused();
  } else {
    source_(*request, response);
  }
  observer_.ControlCall(
      "Status", CodeName(status.error_code()),
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  // Finish comes after the source has written its answer, as it hands the response to gRPC.
  reactor->Finish(status);
  return reactor;
}

}  // namespace brantix::grpcx
