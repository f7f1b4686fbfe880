#include "pkg/grpcx/status_service.h"

#include <chrono>

#include "pkg/grpcx/finished_stream.h"
#include "pkg/grpcx/operation.h"
#include "pkg/sys/handoff.h"

namespace brantix::grpcx {
namespace {

// A Status answer that holds its room in flight until gRPC is done with it.
class StatusAnswer final : public grpc::ServerUnaryReactor {
 public:
  StatusAnswer(AnswersInFlight& flight, size_t bytes) : flight_(flight), bytes_(bytes) {}
  void OnDone() override {
    sys::TakeOver(this);
    flight_.Give(bytes_);
    delete this;
  }

 private:
  AnswersInFlight& flight_;
  const size_t bytes_;
};

}  // namespace

bool AnswersInFlight::Take(size_t bytes) {
  std::lock_guard lock(mu_);
  if (answers_ >= max_answers_ || bytes_ + bytes > max_bytes_) return false;
  ++answers_;
  bytes_ += bytes;
  return true;
}

void AnswersInFlight::Give(size_t bytes) {
  std::lock_guard lock(mu_);
  --answers_;
  bytes_ -= bytes;
}

grpc::ServerUnaryReactor* StatusService::Status(grpc::CallbackServerContext* context,
                                                const brantix::v1::StatusRequest* request,
                                                brantix::v1::StatusResponse* response) {
  CallInfo call{.method = "Status", .caller = CallerOf(*context)};
  grpc::Status status;
  size_t bytes = 0;
  if (!gate_.Admit(call.caller, "/brantix.v1.Agent/Status")) {
    status = Refused();
  } else {
    source_(*request, response);
    bytes = response->ByteSizeLong();
    if (!answers_.Take(bytes)) {
      response->Clear();
      bytes = 0;
      status = {grpc::StatusCode::RESOURCE_EXHAUSTED, kTooManyStatusAnswers};
    }
  }
  grpc::ServerUnaryReactor* reactor =
      status.ok() ? new StatusAnswer(answers_, bytes) : context->DefaultReactor();
  Conclude(observer_, context, call, status, "Status");
  sys::HandOff(reactor);  // to the thread of OnDone
  reactor->Finish(status);
  return reactor;
}

grpc::ServerUnaryReactor* StatusService::SetDrain(grpc::CallbackServerContext* context,
                                                  const brantix::v1::SetDrainRequest* request,
                                                  brantix::v1::Drain* response) {
  CallInfo call{.method = "SetDrain", .caller = CallerOf(*context), .audit = audit_};
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  grpc::Status status;
  absl::Status audited = absl::OkStatus();
  if (audit_ != nullptr) {
    audited = audit_->Start(
        call, {{"drain", request->on() ? "on" : "off"}, {"reason", request->reason()}});
  }
  if (!gate_.Admit(call.caller, "/brantix.v1.Agent/SetDrain")) {
    status = Refused();
  } else if (!audited.ok()) {
    status = {grpc::StatusCode::FAILED_PRECONDITION, std::string(audited.message())};
  } else if (!set_drain_) {
    status = {grpc::StatusCode::UNIMPLEMENTED, "method SetDrain not implemented"};
  } else if (absl::StatusOr<brantix::v1::Drain> now = set_drain_(*request); now.ok()) {
    *response = *std::move(now);
  } else {
    status = {grpc::StatusCode::UNAVAILABLE,
              "the drain cannot be kept: " + std::string(now.status().message())};
  }
  Conclude(observer_, context, call, status, "SetDrain");
  reactor->Finish(status);
  return reactor;
}

grpc::ServerUnaryReactor* StatusService::GuestInfo(grpc::CallbackServerContext* context,
                                                   const brantix::v1::GuestInfoRequest* request,
                                                   brantix::v1::GuestInfo* response) {
  auto call =
      std::make_shared<CallInfo>(CallInfo{.method = "GuestInfo", .caller = CallerOf(*context)});
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  auto finish = [this, context, reactor, call](const grpc::Status& status) {
    Conclude(observer_, context, *call, status, "GuestInfo");
    reactor->Finish(status);
  };
  if (!gate_.Admit(call->caller, "/brantix.v1.Agent/GuestInfo")) {
    finish(Refused());
  } else if (!guest_info_) {
    finish({grpc::StatusCode::UNIMPLEMENTED, "method GuestInfo not implemented"});
  } else {
    guest_info_(request->uuid(), [finish, response](absl::StatusOr<brantix::v1::GuestInfo> answer) {
      if (answer.ok()) {
        *response = *std::move(answer);
        finish(grpc::Status::OK);
      } else {
        // The asker's codes are the answer's (they are gRPC's, one for one).
        finish({static_cast<grpc::StatusCode>(answer.status().code()),
                std::string(answer.status().message())});
      }
    });
  }
  return reactor;
}

grpc::ServerWriteReactor<brantix::v1::Event>* StatusService::Watch(
    grpc::CallbackServerContext* context, const brantix::v1::WatchRequest* request) {
  CallInfo call{.method = "Watch", .caller = CallerOf(*context)};
  std::optional<grpc::Status> refused;
  if (!gate_.Admit(call.caller, "/brantix.v1.Agent/Watch")) {
    refused = Refused();
  } else if (events_ == nullptr) {
    refused = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method Watch not implemented");
  }
  // A stream is counted as it begins; its end is the watcher's to choose.
  Conclude(observer_, context, call, refused.value_or(grpc::Status::OK), "Watch");
  if (refused) return new FinishedStream<brantix::v1::Event>(*refused);
  return events_->Watch(context, *request);
}

}  // namespace brantix::grpcx
