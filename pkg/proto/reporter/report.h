#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "grpcpp/channel.h"
#include "pkg/ctx/context.h"
#include "reporter.grpc.pb.h"

namespace brantix::reporter_proto {

// What a report call carries besides the report, and what it learns besides the answer.
struct CallExtras {
  std::vector<std::pair<std::string, std::string>> metadata;  // sent with the call
  // When the service answered RESOURCE_EXHAUSTED or UNAVAILABLE with grpc-retry-pushback-ms:
  // how long it asks the agent to wait before the next try.
  std::optional<std::chrono::milliseconds> pushback;
};

// One unary call of /reporter.AgentService/Report on `channel`, bounded by `ctx`'s deadline and
// cut short when `ctx` is cancelled. A non-OK status is an error carrying its code and message.
absl::StatusOr<::reporter::Response> Report(const std::shared_ptr<grpc::Channel>& channel,
                                            const ctx::CtxPtr& ctx,
                                            const ::reporter::AgentReport& report,
                                            CallExtras* extras = nullptr);

// The same for a report already encoded.
absl::StatusOr<::reporter::Response> ReportBytes(const std::shared_ptr<grpc::Channel>& channel,
                                                 const ctx::CtxPtr& ctx, const std::string& report,
                                                 CallExtras* extras = nullptr);

// The wait a grpc-retry-pushback-ms value asks for: a decimal count of milliseconds (a value too
// large to hold is the largest one); nothing for anything else, a negative value included (the
// service asks not to retry at all, which the agent's own schedule covers).
std::optional<std::chrono::milliseconds> ParsePushback(std::string_view text);

// "UNAVAILABLE: ..." for a failed call: the status code's name, then its message.
absl::Status FromGrpcStatus(const grpc::Status& status);

}  // namespace brantix::reporter_proto
