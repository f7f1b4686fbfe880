#pragma once

#include <functional>
#include <memory>

#include "absl/status/status.h"
#include "center/control/control.h"
#include "config/config.h"
#include "grpcpp/server_context.h"
#include "pkg/ctx/context.h"

namespace brantix::grpcx {

using StopFunc = std::function<void()>;

// Starts the control server on Grpc.host:Grpc.port in a task of its own and returns at once with
// the stop action. A listening failure ends the process with status 2 and the reason on standard
// error. The stop action stops gracefully: no new calls, in-flight calls run to their end without a
// time limit, then "grpc server exit." on standard output.
// Every call's context is a child of `calls`: cancelling it cancels the calls in progress (their
// programs killed, CANCELLED to the callers), which ends a graceful stop that would wait long.
StopFunc Init(const config::Config& cfg, control::Handlers& handlers,
              ctx::CtxPtr calls = ctx::Background());

// The listen address "%s:%d" of the configuration, and whether (and why not) it can be listened on.
std::string ListenAddress(const config::GrpcSection& grpc);
absl::Status CheckListen(const std::string& address);

// A context for one call: done when the peer cancels, its deadline passes or `parent` is done.
ctx::CtxPtr CallContext(grpc::ServerContext* context,
                        const ctx::CtxPtr& parent = ctx::Background());

// A handler's error as the peer sees it: deadline and cancellation keep their codes, everything
// else is UNKNOWN with the error's text.
grpc::Status ToGrpcStatus(const absl::Status& err);

}  // namespace brantix::grpcx
