#pragma once

#include <memory>
#include <string>
#include <vector>

#include "grpcpp/generic/async_generic_service.h"
#include "grpcpp/impl/service_type.h"
#include "pkg/ctx/context.h"
#include "pkg/grpcx/admission.h"
#include "pkg/grpcx/caller.h"
#include "pkg/workers/workers.h"
#include "pkg/obs/obs.h"
#include "pkg/proto/control/handlers.h"

namespace brantix::grpcx {

// What a control call needs from the server around it.
struct CallHost {
  control_proto::Handlers& handlers;
  ctx::CtxPtr calls;  // cancelled: every call in progress is cut short (CANCELLED)
  obs::Observer& observer;
  workers::Workers& workers;
  Admission& admission;
  const CallerGate& gate;  // who may call
};

// control.VMCreationService: each call is admitted (Admission), runs its handler on a worker with
// a context that ends at the caller's deadline or cancellation, and is answered with the
// handler's result. Callers the gate refuses are answered PERMISSION_DENIED, requests that do
// not decode INTERNAL, InitVM UNIMPLEMENTED. Every call goes to the observer once, with the code
// its caller got; the entries a call's handler logs carry its id ("call", and "peerName" under
// mutual TLS), and the call ends with one info entry "call": method, what it is about (uuid,
// domain, action), code, duration and the caller ("peer", "peerName").
std::unique_ptr<grpc::Service> NewControlService(CallHost host);

// Answers every call the registered services do not know: UNIMPLEMENTED, "unknown method M for
// service S" for a service in `services`, "unknown service S" otherwise. Each is logged like a
// control call (its path as the method) and told to `observer` as method "unknown".
std::unique_ptr<grpc::CallbackGenericService> NewUnknownCalls(std::vector<std::string> services,
                                                              obs::Observer& observer);

// A handler's error as the peer sees it: deadline and cancellation keep their codes, everything
// else is UNKNOWN with the error's text.
grpc::Status ToGrpcStatus(const absl::Status& err);

}  // namespace brantix::grpcx
