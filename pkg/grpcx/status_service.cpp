#include "pkg/grpcx/status_service.h"

#include <chrono>

#include "pkg/grpcx/operation.h"

namespace brantix::grpcx {

grpc::ServerUnaryReactor* StatusService::Status(grpc::CallbackServerContext* context,
                                                const brantix::v1::StatusRequest* request,
                                                brantix::v1::StatusResponse* response) {
  CallInfo call{.method = "Status", .caller = CallerOf(*context)};
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  grpc::Status status;
  if (!gate_.Admit(call.caller, "/brantix.v1.Agent/Status")) {
    status = Refused();
  } else {
    source_(*request, response);
  }
  Conclude(observer_, context, call, status, "Status");
  reactor->Finish(status);
  return reactor;
}

}  // namespace brantix::grpcx
