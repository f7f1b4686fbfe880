#include "pkg/grpcx/audit.h"

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "pkg/grpcx/operation.h"
#include "pkg/logx/json.h"
#include "pkg/logx/logger.h"

namespace brantix::grpcx {
namespace {

void Member(std::string& line, std::string_view key, std::string_view value) {
  line += ',';
  logx::AppendJsonString(line, key);
  line += ':';
  logx::AppendJsonString(line, value);
}

// `{"event":"EVENT","ts":"...","call":"ID","method":"M"`: the head of every line.
std::string Head(std::string_view event, const CallInfo& call) {
  std::string line = "{\"event\":";
  logx::AppendJsonString(line, event);
  Member(line, "ts", absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", absl::Now(), absl::UTCTimeZone()));
  Member(line, "call", call.id);
  Member(line, "method", call.method);
  return line;
}

}  // namespace

AuditTrail::AuditTrail(Options options)
    : refuse_(options.refuse), out_(logx::RotateOptions{.filename = std::move(options.file)}) {}

absl::Status AuditTrail::Write(std::string line) {
  line += "}\n";
  absl::Status s = out_.Write(line);
  if (s.ok()) return s;
  lost_.fetch_add(1, std::memory_order_relaxed);
  logx::Log().Expected("an audit line could not be written", {logx::Error(s)});
  return s;
}

absl::Status AuditTrail::Start(const CallInfo& call, const Details& details) {
  std::string line = Head("start", call);
  Member(line, "peer", call.caller.address);
  if (!call.caller.names.empty()) Member(line, "peerName", call.caller.names[0]);
  if (!call.request_id.empty()) Member(line, "requestId", call.request_id);
  if (!call.traceparent.empty()) Member(line, "traceparent", call.traceparent);
  for (const auto& [key, value] : call.subject) {
    if (!value.empty()) Member(line, key, value);
  }
  for (const auto& [key, value] : details) {
    if (!value.empty()) Member(line, key, value);
  }
  absl::Status s = Write(std::move(line));
  if (s.ok() || !refuse_) return absl::OkStatus();
  return absl::FailedPreconditionError(absl::StrCat("audit trail unwritable: ", s.message()));
}

void AuditTrail::End(const CallInfo& call, const grpc::Status& status,
                     std::chrono::steady_clock::duration took, std::string_view joined,
                     std::string_view replayed, const std::vector<logx::CallNote>* notes) {
  std::string line = Head("end", call);
  Member(line, "code", CodeName(status.error_code()));
  if (!status.ok()) Member(line, "message", status.error_message());
  Member(line, "duration", absl::StrCat(std::chrono::duration<double>(took).count(), "s"));
  if (!joined.empty()) Member(line, "joined", joined);
  if (!replayed.empty()) Member(line, "replayed", replayed);
  if (notes != nullptr) {
    for (const logx::CallNote& n : *notes) Member(line, n.key, n.value);
  }
  (void)Write(std::move(line));
}

}  // namespace brantix::grpcx
