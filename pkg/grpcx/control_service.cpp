#include "pkg/grpcx/control_service.h"

#include <atomic>
#include <chrono>
#include <iterator>
#include <random>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "control.grpc.pb.h"
#include "pkg/calls/vm_key.h"
#include "pkg/cmd_client/cmd_client.h"
#include "pkg/grpcx/library_log.h"
#include "pkg/grpcx/request_ids.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/handoff.h"
#include "pkg/sys/utf8.h"

namespace brantix::grpcx {
namespace {

// The service's path prefix, for messages.
std::string Path(std::string_view method) {
  return "/control.VMCreationService/" + std::string(method);
}

// What a call is about, for its entries: the fields that name the machine and the action.
Subject SubjectOf(const ::control::CreateVMRequest& r) { return {{"uuid", r.uuid()}}; }
Subject SubjectOf(const ::control::DeleteVMRequest& r) {
  return {{"domain", r.domain()}, {"uuid", r.uuid()}};
}
Subject SubjectOf(const ::control::ScaleVMRequest& r) { return {{"domain", r.domain()}}; }
Subject SubjectOf(const ::control::OperationVMRequest& r) {
  return {{"uuid", r.uuid()}, {"action", r.action()}};
}
Subject SubjectOf(const ::control::ReCreateVMRequest& r) { return {{"uuid", r.uuid()}}; }

// The VM a request is about, as one key however the request names it (calls::VmKey). Empty: the
// request names none.
std::string VmOf(const CallHost& host, const ::control::CreateVMRequest& r) {
  return calls::VmKey(r.uuid(), host.vm_of_domain);
}
std::string VmOf(const CallHost& host, const ::control::DeleteVMRequest& r) {
  return r.uuid().empty() ? calls::VmKeyOfDomain(r.domain(), host.vm_of_domain)
                          : calls::VmKey(r.uuid(), host.vm_of_domain);
}
std::string VmOf(const CallHost& host, const ::control::ScaleVMRequest& r) {
  return calls::VmKeyOfDomain(r.domain(), host.vm_of_domain);
}
std::string VmOf(const CallHost& host, const ::control::OperationVMRequest& r) {
  return calls::VmKey(r.uuid(), host.vm_of_domain);
}
std::string VmOf(const CallHost& host, const ::control::ReCreateVMRequest& r) {
  return calls::VmKey(r.uuid(), host.vm_of_domain);
}

constexpr size_t kMaxIdempotencyKey = 128;

// The call's idempotency key ("" without one), or why it is refused.
absl::StatusOr<std::string> IdempotencyKey(const grpc::CallbackServerContext& c) {
  auto found = c.client_metadata().find("idempotency-key");
  if (found == c.client_metadata().end()) return std::string();
  std::string key(found->second.data(), found->second.size());
  if (key.size() > kMaxIdempotencyKey || sys::ToValidUtf8(key) != key) {
    return absl::InvalidArgumentError(absl::StrCat(
        "idempotency-key must be valid UTF-8 of at most ", kMaxIdempotencyKey, " bytes"));
  }
  return key;
}

// The methods that run handlers, on messages this code decodes and encodes itself, so that a
// request that does not decode is answered the way every gRPC service answers it (INTERNAL).
using CallbackMethods = ::control::VMCreationService::WithRawCallbackMethod_CreateVM<
    ::control::VMCreationService::WithRawCallbackMethod_DeleteVM<
        ::control::VMCreationService::WithRawCallbackMethod_ScaleVM<
            ::control::VMCreationService::WithRawCallbackMethod_OperationVM<
                ::control::VMCreationService::WithRawCallbackMethod_ReCreateVM<
                    ::control::VMCreationService::WithRawCallbackMethod_InitVM<
                        ::control::VMCreationService::Service>>>>>>;

// The answer to a request whose payload does not decode, as every gRPC service words it.
grpc::Status Unmarshalling(const std::string& why) {
  return {grpc::StatusCode::INTERNAL,
          sys::StatusText(
              "grpc: error unmarshalling request: " +
              sys::ToValidUtf8(why.empty() ? "cannot parse invalid wire-format data" : why))};
}

class UnknownCalls final : public grpc::CallbackGenericService {
 public:
  UnknownCalls(std::vector<std::string> services, obs::Observer& observer)
      : services_(std::move(services)), observer_(observer) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* c) override {
    class Refusal final : public grpc::ServerGenericBidiReactor {
     public:
      explicit Refusal(grpc::Status status) {
        sys::HandOff(this);
        Finish(std::move(status));
      }
      void OnDone() override {
        sys::TakeOver(this);
        delete this;
      }
    };
    // "/package.Service/Method"
    std::string path = c->method();
    size_t slash = path.rfind('/');
    std::string service = slash == std::string::npos || slash == 0 ? "" : path.substr(1, slash - 1);
    std::string method = slash == std::string::npos ? path : path.substr(slash + 1);
    bool known = std::find(services_.begin(), services_.end(), service) != services_.end();
    std::string message = known ? "unknown method " + method + " for service " + service
                                : "unknown service " + service;
    grpc::Status status(grpc::StatusCode::UNIMPLEMENTED,
                        sys::StatusText(sys::ToValidUtf8(sys::Clip(message, 512))));
    // One entry like every call's, and one series for all such calls, whatever their names.
    std::string shown = sys::ToValidUtf8(sys::Clip(path, 256));
    CallInfo call{.method = shown, .caller = CallerOf(*c)};
    Conclude(observer_, c, call, status, "unknown");
    return new Refusal(status);
  }

 private:
  const std::vector<std::string> services_;
  obs::Observer& observer_;
};

// The service: each method hands the call's context and request to its handler.
class ControlService final : public CallbackMethods {
 public:
  ControlService(CallHost& host, Operations& ops) : host_(host), ops_(ops) {}

  using CallbackMethods::CreateVM;
  using CallbackMethods::DeleteVM;
  using CallbackMethods::InitVM;
  using CallbackMethods::OperationVM;
  using CallbackMethods::ReCreateVM;
  using CallbackMethods::ScaleVM;

  grpc::ServerUnaryReactor* CreateVM(grpc::CallbackServerContext* c, const grpc::ByteBuffer* req,
                                     grpc::ByteBuffer* resp) override {
    return Start<::control::CreateVMRequest>("CreateVM", c, req, resp,
                                             [this](const ctx::CtxPtr& ct, const auto& r) {
                                               return host_.handlers.HandCreateVM(ct, r);
                                             });
  }
  grpc::ServerUnaryReactor* DeleteVM(grpc::CallbackServerContext* c, const grpc::ByteBuffer* req,
                                     grpc::ByteBuffer* resp) override {
    return Start<::control::DeleteVMRequest>("DeleteVM", c, req, resp,
                                             [this](const ctx::CtxPtr& ct, const auto& r) {
                                               return host_.handlers.HandDeleteVM(ct, r);
                                             });
  }
  grpc::ServerUnaryReactor* ScaleVM(grpc::CallbackServerContext* c, const grpc::ByteBuffer* req,
                                    grpc::ByteBuffer* resp) override {
    return Start<::control::ScaleVMRequest>(
        "ScaleVM", c, req, resp,
        [this](const ctx::CtxPtr& ct, const auto& r) { return host_.handlers.HandScaleVM(ct, r); });
  }
  grpc::ServerUnaryReactor* OperationVM(grpc::CallbackServerContext* c, const grpc::ByteBuffer* req,
                                        grpc::ByteBuffer* resp) override {
    return Start<::control::OperationVMRequest>(
        "OperationVM", c, req, resp,
        [this](const ctx::CtxPtr& ct, const auto& r) { return host_.handlers.HandPowerVM(ct, r); });
  }
  grpc::ServerUnaryReactor* ReCreateVM(grpc::CallbackServerContext* c, const grpc::ByteBuffer* req,
                                       grpc::ByteBuffer* resp) override {
    return Start<::control::ReCreateVMRequest>("ReCreateVM", c, req, resp,
                                               [this](const ctx::CtxPtr& ct, const auto& r) {
                                                 return host_.handlers.HandReCreateVM(ct, r);
                                               });
  }
  grpc::ServerUnaryReactor* InitVM(grpc::CallbackServerContext* c, const grpc::ByteBuffer* req,
                                   grpc::ByteBuffer*) override {
    CallInfo call{.method = "InitVM", .caller = CallerOf(*c), .audit = host_.audit};
    if (call.audit != nullptr) (void)call.audit->Start(call, {});
    if (!host_.gate.Admit(call.caller, Path("InitVM"))) {
      return Refuse(call, c, Refused());
    }
    ::control::InitVMRequest decoded;
    grpc::Status status = Decode(req, &decoded);
    if (status.ok()) status = {grpc::StatusCode::UNIMPLEMENTED, "method InitVM not implemented"};
    return Refuse(call, c, status);
  }

 private:
  // Decodes the request and hands the call to its operation (joined or begun); the operation's
  // body runs the handler and turns its result into the answer.
  template <typename Req, typename Handle>
  grpc::ServerUnaryReactor* Start(std::string_view method, grpc::CallbackServerContext* c,
                                  const grpc::ByteBuffer* raw_req, grpc::ByteBuffer* raw_resp,
                                  Handle handle) {
    CallInfo call{.method = method,
                  .caller = CallerOf(*c),
                  .audit = host_.audit,
                  .request_id = RequestIdOf(*c)};
    bool malformed = false;
    std::optional<TraceParent> trace = TraceParentOf(*c, &malformed);
    if (trace) call.traceparent = trace->Text();
    if (malformed) host_.observer.TraceParentIgnored();
    if (!host_.gate.Admit(call.caller, Path(method))) {
      if (call.audit != nullptr) (void)call.audit->Start(call, {});
      return Refuse(call, c, Refused());
    }
    Req req;
    if (grpc::Status decoded = Decode(raw_req, &req); !decoded.ok()) {
      if (call.audit != nullptr) (void)call.audit->Start(call, {});
      return Refuse(call, c, decoded);
    }
    call.subject = SubjectOf(req);
    if (host_.events != nullptr) {
      call.events = host_.events;
      call.events->Publish(OperationEvent("operation_started", call));
    }
    absl::StatusOr<std::string> key = IdempotencyKey(*c);
    if (call.audit != nullptr) {
      AuditTrail::Details details = {{"idempotencyKey", key.ok() ? *key : ""}};
      if constexpr (requires { req.script_name(); }) {
        details.emplace_back("script", req.script_name());
        details.emplace_back("digest", req.script_md5());
      }
      // A call whose start cannot be recorded does not run (unless the trail may lose lines).
      if (absl::Status audited = call.audit->Start(call, details); !audited.ok()) {
        return Refuse(call, c,
                      {grpc::StatusCode::FAILED_PRECONDITION, std::string(audited.message())});
      }
    }
    if (!key.ok()) {
      return Refuse(call, c,
                    {grpc::StatusCode::INVALID_ARGUMENT, std::string(key.status().message())});
    }
    // A host that drains takes no new VM: refused before anything is downloaded or run.
    if ((method == "CreateVM" || method == "ReCreateVM") && host_.placement_refusal) {
      if (std::string why = host_.placement_refusal(); !why.empty()) {
        return Refuse(
            call, c,
            {grpc::StatusCode::FAILED_PRECONDITION, sys::StatusText(sys::ToValidUtf8(why))});
      }
    }
    // Two calls ask for the same work when method and fields are the same.
    std::string identity = std::string(method) + "\n" + req.SerializeAsString();
    auto* reactor = new CallReactor(c, std::move(call), host_, raw_resp);
    std::string vm = VmOf(host_, req);
    // What the programs of this call are told of it: its id, the caller's request id and a
    // child span of the caller's trace.
    std::vector<std::pair<std::string, std::string>> env = {
        {"BRANTIX_CALL_ID", reactor->info().id}};
    if (!reactor->info().request_id.empty()) {
      env.emplace_back("BRANTIX_REQUEST_ID", reactor->info().request_id);
    }
    if (trace) env.emplace_back("TRACEPARENT", ChildOf(*trace).Text());
    auto body = [this, req = std::move(req), handle = std::move(handle),
                 env = std::move(env)](const ctx::CtxPtr& ctx) {
      cmd_client::CallEnvironment told(env);
      const uint64_t started = cmd_client::StartedOnThisThread();
      logx::CallNotes notes;
      Outcome out = Answer(ctx, handle(ctx, req));
      out.ran = cmd_client::StartedOnThisThread() > started;
      out.notes = notes.Take();
      return out;
    };
    ops_.Join(reactor, identity,
              calls::ScopedKey(CallerScope(reactor->info().caller), method, *key), [&] {
                return std::make_shared<Operation>(host_, identity, vm, reactor->info(),
                                                   reactor->deadline(), std::move(body));
              });
    return reactor;
  }

  // What a handler's result comes to for its callers.
  template <typename Resp>
  Outcome Answer(const ctx::CtxPtr& ctx, const absl::StatusOr<Resp>& result) {
    absl::Status op_err = ctx->Err();
    if (!host_.calls->Err().ok()) {
      // An operation cut short by the agent's forced stop failed because it was cancelled,
      // whatever its program's end looked like.
      if (!result.ok()) {
        return Outcome{ToGrpcStatus(absl::CancelledError(result.status().message())), "", ""};
      }
    } else if (op_err.code() == absl::StatusCode::kCancelled) {
      // Its callers gave up: that is what it came to, whatever the killed program said.
      return Outcome{ToGrpcStatus(absl::CancelledError(result.ok() ? op_err.message()
                                                                   : result.status().message())),
                     "", ""};
    }
    if (!result.ok()) return Outcome{ToGrpcStatus(result.status()), "", ""};
    std::string encoded;
    result->SerializeToString(&encoded);
    return Outcome{grpc::Status::OK, std::move(encoded), ""};
  }

  template <typename Req>
  static grpc::Status Decode(const grpc::ByteBuffer* raw, Req* req) {
    CaptureProtobufLog why;  // protobuf says why a message does not parse only in its log
    grpc::ByteBuffer encoded(*raw);
    grpc::Status decoded = grpc::SerializationTraits<Req>::Deserialize(&encoded, req);
    return decoded.ok() ? decoded : Unmarshalling(why.text());
  }

  // Answers at once, without running anything; counted and logged like every other call.
  grpc::ServerUnaryReactor* Refuse(const CallInfo& call, grpc::CallbackServerContext* c,
                                   const grpc::Status& status) {
    Conclude(host_.observer, c, call, status, call.method);
    grpc::ServerUnaryReactor* reactor = c->DefaultReactor();
    reactor->Finish(status);
    return reactor;
  }

  CallHost& host_;
  Operations& ops_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewControlService(CallHost& host, Operations& ops) {
  return std::make_unique<ControlService>(host, ops);
}

std::unique_ptr<grpc::CallbackGenericService> NewUnknownCalls(std::vector<std::string> services,
                                                              obs::Observer& observer) {
  return std::make_unique<UnknownCalls>(std::move(services), observer);
}

grpc::Status ToGrpcStatus(const absl::Status& err) {
  // Valid UTF-8, short enough for any client's metadata limit (8 KiB by default), and without
  // what a header value may not hold.
  std::string msg = sys::StatusText(sys::ToValidUtf8(sys::Clip(sys::Text(err), 4096)));
  // What a handler marked (a script's signature refused) reaches the caller with its own code.
  if (sys::KeepsCode(err)) return {static_cast<grpc::StatusCode>(err.code()), msg};
  switch (err.code()) {
    case absl::StatusCode::kDeadlineExceeded:
      return {grpc::StatusCode::DEADLINE_EXCEEDED, msg};
    case absl::StatusCode::kCancelled:
      return {grpc::StatusCode::CANCELLED, msg};
    case absl::StatusCode::kResourceExhausted:
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, msg};
    case absl::StatusCode::kUnavailable:
      return {grpc::StatusCode::UNAVAILABLE, msg};
    case absl::StatusCode::kInvalidArgument:  // a request refused before anything ran
      return {grpc::StatusCode::INVALID_ARGUMENT, msg};
    default:
      return {grpc::StatusCode::UNKNOWN, msg};
  }
}

}  // namespace brantix::grpcx
