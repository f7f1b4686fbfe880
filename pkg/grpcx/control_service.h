#pragma once

#include <memory>
#include <string>
#include <vector>

#include "grpcpp/generic/async_generic_service.h"
#include "grpcpp/impl/service_type.h"
#include "pkg/ctx/context.h"
#include "pkg/grpcx/operation.h"
#include "pkg/obs/obs.h"

namespace brantix::grpcx {

// control.VMCreationService. Each call's request is the work of an operation (see Operation): an
// identical request in progress is joined, not run again; otherwise the operation waits for its
// VM's turn (calls::VmTurns: the request's uuid, or the VM its domain stands for), then for a place
// to run (calls::Admission), then runs its handler on a worker and answers every caller attached to
// it.
//
// A caller may send metadata "idempotency-key" (valid UTF-8, at most 128 bytes): the answer of
// its operation is then kept (calls::ReplayCache) and a retry with the same key and the same
// request gets it again without anything running; the same key with another request is refused with
// INVALID_ARGUMENT.
//
// Callers the gate refuses are answered PERMISSION_DENIED, requests that do not decode
// INTERNAL, InitVM UNIMPLEMENTED. Every answer carries the call's id in the response metadata
// "brantix-call-id". Every call goes to the observer once, with the code its caller got; the
// entries an operation's handler logs carry the id of the call that started it ("call", and
// "peerName" under mutual TLS), and each call ends with one info entry "call": method, what it
// is about (uuid, domain, action), code, duration, the waits of its operation, the call it
// joined or whose answer it was given again, and the caller ("peer", "peerName").
std::unique_ptr<grpc::Service> NewControlService(CallHost& host, Operations& ops);

// Answers every call the registered services do not know: UNIMPLEMENTED, "unknown method M for
// service S" for a service in `services`, "unknown service S" otherwise. Each is logged like a
// control call (its path as the method) and told to `observer` as method "unknown".
std::unique_ptr<grpc::CallbackGenericService> NewUnknownCalls(std::vector<std::string> services,
                                                              obs::Observer& observer);

// A handler's error as the peer sees it: deadline and cancellation keep their codes, everything
// else is UNKNOWN with the error's text.
grpc::Status ToGrpcStatus(const absl::Status& err);

}  // namespace brantix::grpcx
