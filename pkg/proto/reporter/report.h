#pragma once

#include "absl/status/statusor.h"
#include "grpcpp/channel.h"
#include "pkg/ctx/context.h"
#include "reporter.grpc.pb.h"

namespace brantix::reporter_proto {

// One unary call of /reporter.AgentService/Report on `channel`, bounded by `ctx`'s deadline and
// cut short when `ctx` is cancelled. A non-OK status is an error carrying its code and message.
absl::StatusOr<::reporter::Response> Report(const std::shared_ptr<grpc::Channel>& channel,
                                            const ctx::CtxPtr& ctx,
                                            const ::reporter::AgentReport& report);

// "UNAVAILABLE: ..." for a failed call: the status code's name, then its message.
absl::Status FromGrpcStatus(const grpc::Status& status);

}  // namespace brantix::reporter_proto
