/*
 * Sends one encoded report over a generic gRPC stub and turns the outcome into a decoded response
 * or an absl status. Report serializes and hands over to ReportBytes, which starts a
 * callback-style call and blocks until the callback has stored the status in its locals. On
 * failure it may fill in the pushback for the caller before FromGrpcStatus builds the error.
 */
#include "pkg/proto/reporter/report.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "grpcpp/client_context.h"
#include "grpcpp/generic/generic_stub.h"
#include "grpcpp/support/byte_buffer.h"
#include "pkg/obs/obs.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/handoff.h"

namespace brantix::reporter_proto {
namespace {

std::string CodeName(grpc::StatusCode code) {
  // A negative code becomes a huge size_t, so this one bound covers both ends of the table.
  auto i = static_cast<size_t>(code);
  return std::string(i < std::size(obs::kCodeNames) ? obs::kCodeNames[i] : "UNKNOWN");
}

}  // namespace

absl::Status FromGrpcStatus(const grpc::Status& status) {
  if (status.ok()) return absl::OkStatus();
  // absl's status codes use the same numbers as gRPC's, so the cast keeps the meaning: 14 is
  // UNAVAILABLE in both.
  return absl::Status(static_cast<absl::StatusCode>(status.error_code()),
                      absl::StrCat(CodeName(status.error_code()), ": ", status.error_message()));
}

std::optional<std::chrono::milliseconds> ParsePushback(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  int64_t ms = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, so that ms * 10 plus a digit of up to 9 cannot overflow.
    if (ms > (INT64_MAX - 9) / 10) return std::chrono::milliseconds::max();
    ms = ms * 10 + (c - '0');
  }
  return std::chrono::milliseconds(ms);
}

absl::StatusOr<::reporter::Response> ReportBytes(const std::shared_ptr<grpc::Channel>& channel,
                                                 const ctx::CtxPtr& ctx, const std::string& report,
                                                 CallExtras* extras) {
  if (absl::Status done = ctx->Err(); !done.ok()) return done;
  grpc::GenericStub stub(channel);
  grpc::ClientContext call;
  if (extras != nullptr) {
    for (const auto& [key, value] : extras->metadata) call.AddMetadata(key, value);
  }
  if (ctx->Deadline()) {
    // The context's deadline is on the steady clock and gRPC is given a wall-clock time, so the
    // remaining span is carried over: with 5 s left, the deadline is the wall time now plus 5 s.
    call.set_deadline(sys::WallNow() + (*ctx->Deadline() - sys::SteadyNow()));
  }
  grpc::Slice slice(report);
  grpc::ByteBuffer request(&slice, 1), answer;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  grpc::Status status;
  sys::HandOff(&call);  // to gRPC's thread that runs the callback
  stub.UnaryCall(&call, "/reporter.AgentService/Report", grpc::StubOptions(), &request, &answer,
                 [&](grpc::Status s) {
                   sys::TakeOver(&call);
                   std::lock_guard lock(mu);
                   status = std::move(s);
                   finished = true;
                   // Notified with mu still held: the waiter cannot return, and so destroy cv,
                   // until this callback lets go of the lock.
                   cv.notify_all();
                 });
  {
    // A cancelled context cancels the call, which then finishes at once.
    ctx::OnDone cancel(ctx, [&call] { call.TryCancel(); });
    std::unique_lock lock(mu);
    // Waits without a timeout of its own, because the callback writes to this frame's locals. The
    // deadline and the cancellation end the call, and the call's end ends the wait.
    cv.wait(lock, [&] { return finished; });
  }
  if (!status.ok()) {
    if (extras != nullptr && (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ||
                              status.error_code() == grpc::StatusCode::UNAVAILABLE)) {
      // Trailing metadata may be read only once the call has finished, which the wait above
      // ensures.
      const auto& trailers = call.GetServerTrailingMetadata();
      if (auto it = trailers.find("grpc-retry-pushback-ms"); it != trailers.end()) {
        extras->pushback = ParsePushback(std::string_view(it->second.data(), it->second.size()));
      }
    }
    // Tells the caller's own cancellation, reported with the context's reason, from a CANCELLED
    // that came while the context was still live.
    if (status.error_code() == grpc::StatusCode::CANCELLED && ctx->Done()) {
      return absl::CancelledError(absl::StrCat("CANCELLED: ", ctx->Err().message()));
    }
    return FromGrpcStatus(status);
  }
  std::vector<grpc::Slice> slices;
  ::reporter::Response response;
  std::string bytes;
  if (answer.Dump(&slices).ok()) {
    for (const grpc::Slice& sl : slices) {
      bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    }
  }
  if (!response.ParseFromString(bytes)) {
    return absl::InternalError("INTERNAL: the service's answer does not decode");
  }
  return response;
}

absl::StatusOr<::reporter::Response> Report(const std::shared_ptr<grpc::Channel>& channel,
                                            const ctx::CtxPtr& ctx,
                                            const ::reporter::AgentReport& report,
                                            CallExtras* extras) {
  return ReportBytes(channel, ctx, report.SerializeAsString(), extras);
}

}  // namespace brantix::reporter_proto
