// What a control call leaves behind when it ends: its id, its "call" entry, its event, its
// metric and the ids its answer carries.
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "pkg/grpcx/operation.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/run_id.h"
#include "pkg/sys/utf8.h"

namespace brantix::grpcx {
namespace {

std::string Duration(std::chrono::steady_clock::duration d) {
  return absl::FormatDuration(absl::FromChrono(d));
}

}  // namespace

std::string NewCallId() {
  static std::atomic<uint64_t> next{0};
  return absl::StrCat(sys::RunId(), "-", next.fetch_add(1, std::memory_order_relaxed) + 1);
}

std::string_view CodeName(grpc::StatusCode code) {
  auto i = static_cast<size_t>(code);
  return i < std::size(obs::kCodeNames) ? obs::kCodeNames[i] : "UNKNOWN";
}

void LogCallEnd(const CallInfo& call, const grpc::Status& status,
                std::chrono::steady_clock::duration took, const Waits& waits,
                std::string_view joined, std::string_view replayed, const Notes* notes) {
  std::vector<logx::Field> fields;
  std::vector<std::string> values;
  values.reserve(call.subject.size() + 3);
  fields.push_back(logx::String("call", call.id));
  fields.push_back(logx::String("method", call.method));
  for (const auto& [key, value] : call.subject) {
    if (value.empty()) continue;
    values.push_back(sys::Clip(value));
    fields.push_back(logx::String(key, values.back()));
  }
  fields.push_back(logx::String("code", CodeName(status.error_code())));
  values.push_back(Duration(took));
  fields.push_back(logx::String("duration", values.back()));
  using Zero = std::chrono::steady_clock::duration;
  if (waits.place > Zero::zero()) {
    values.push_back(Duration(waits.place));
    fields.push_back(logx::String("wait", values.back()));
  }
  if (waits.vm > Zero::zero()) {
    values.push_back(Duration(waits.vm));
    fields.push_back(logx::String("vmWait", values.back()));
  }
  if (!joined.empty()) fields.push_back(logx::String("joined", joined));
  if (!replayed.empty()) fields.push_back(logx::String("replayed", replayed));
  fields.push_back(logx::String("peer", call.caller.address));
  if (!call.caller.names.empty()) fields.push_back(logx::String("peerName", call.caller.names[0]));
  if (!call.request_id.empty()) fields.push_back(logx::String("requestId", call.request_id));
  if (!call.traceparent.empty()) fields.push_back(logx::String("traceparent", call.traceparent));
  if (notes != nullptr) {
    for (const logx::CallNote& n : *notes) {
      if (n.in_call_entry) fields.push_back(logx::String(n.key, n.value));
    }
  }
  logx::Log().Info("call", fields);
}

brantix::v1::Event OperationEvent(std::string_view kind, const CallInfo& call) {
  brantix::v1::Event e;
  e.set_kind(std::string(kind));
  e.set_call_id(call.id);
  e.set_method(std::string(call.method));
  for (const auto& [field, value] : call.subject) {
    if (field == "uuid") e.set_uuid(value);
    if (field == "domain") e.set_name(value);
    if (field == "action") e.set_detail(value);
  }
  return e;
}

void Conclude(obs::Observer& observer, grpc::CallbackServerContext* context, const CallInfo& call,
              const grpc::Status& status, std::string_view counted_as, const Waits& waits,
              std::string_view joined, std::string_view replayed, const Notes* notes) {
  auto took = sys::SteadyNow() - call.arrived;
  observer.ControlCall(counted_as, CodeName(status.error_code()),
                       std::chrono::duration<double>(took).count());
  LogCallEnd(call, status, took, waits, joined, replayed, notes);
  if (call.audit != nullptr) call.audit->End(call, status, took, joined, replayed, notes);
  if (call.events != nullptr) {
    brantix::v1::Event e = OperationEvent("operation_finished", call);
    e.set_code(std::string(CodeName(status.error_code())));
    e.set_detail(status.error_message());
    call.events->Publish(std::move(e));
  }
  // Every answer says which call it was, so that its entries can be found.
  if (status.ok()) {
    context->AddInitialMetadata("brantix-call-id", call.id);
    if (!call.request_id.empty()) context->AddInitialMetadata("x-request-id", call.request_id);
  } else {
    context->AddTrailingMetadata("brantix-call-id", call.id);
    if (!call.request_id.empty()) context->AddTrailingMetadata("x-request-id", call.request_id);
  }
}

}  // namespace brantix::grpcx
