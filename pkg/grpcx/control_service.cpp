#include "pkg/grpcx/control_service.h"

#include <atomic>
#include <chrono>
#include <iterator>
#include <random>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "control.grpc.pb.h"
#include "pkg/grpcx/library_log.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/handoff.h"
#include "pkg/sys/utf8.h"

namespace brantix::grpcx {
namespace {

std::string_view CodeName(grpc::StatusCode code) {
  auto i = static_cast<size_t>(code);
  return i < std::size(obs::kCodeNames) ? obs::kCodeNames[i] : "UNKNOWN";
}

// The service's path prefix, for messages.
std::string Path(std::string_view method) {
  return "/control.VMCreationService/" + std::string(method);
}

// A call's id: this process's random prefix and the call's number ("5f3a9c1e-42").
std::string NewCallId() {
  static const uint32_t prefix = std::random_device{}();
  static std::atomic<uint64_t> next{0};
  return absl::StrFormat("%08x-%d", prefix, next.fetch_add(1, std::memory_order_relaxed) + 1);
}

// What a call is about, for its entries: the fields that name the machine and the action.
using Subject = std::vector<std::pair<std::string, std::string>>;
Subject SubjectOf(const ::control::CreateVMRequest& r) { return {{"uuid", r.uuid()}}; }
Subject SubjectOf(const ::control::DeleteVMRequest& r) {
  return {{"domain", r.domain()}, {"uuid", r.uuid()}};
}
Subject SubjectOf(const ::control::ScaleVMRequest& r) { return {{"domain", r.domain()}}; }
Subject SubjectOf(const ::control::OperationVMRequest& r) {
  return {{"uuid", r.uuid()}, {"action", r.action()}};
}
Subject SubjectOf(const ::control::ReCreateVMRequest& r) { return {{"uuid", r.uuid()}}; }

// Who and what a call is, for its entries.
struct CallInfo {
  std::string id = NewCallId();
  std::string_view method = {};
  Caller caller = {};
  Subject subject = {};
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
};

// The one entry that ends every call: its duration from its arrival, and of that the time it
// waited for a place, if it did.
void LogCallEnd(const CallInfo& call, const grpc::Status& status,
                std::chrono::steady_clock::duration took,
                std::chrono::steady_clock::duration waited = {}) {
  std::vector<logx::Field> fields;
  std::vector<std::string> values;
  values.reserve(call.subject.size());
  fields.push_back(logx::String("call", call.id));
  fields.push_back(logx::String("method", call.method));
  for (const auto& [key, value] : call.subject) {
    if (value.empty()) continue;
    values.push_back(sys::Clip(value));
    fields.push_back(logx::String(key, values.back()));
  }
  fields.push_back(logx::String("code", CodeName(status.error_code())));
  std::string duration = absl::FormatDuration(absl::FromChrono(took));
  fields.push_back(logx::String("duration", duration));
  std::string wait = absl::FormatDuration(absl::FromChrono(waited));
  if (waited > std::chrono::steady_clock::duration::zero()) {
    fields.push_back(logx::String("wait", wait));
  }
  fields.push_back(logx::String("peer", call.caller.address));
  if (!call.caller.names.empty()) fields.push_back(logx::String("peerName", call.caller.names[0]));
  logx::Log().Info("call", fields);
}

// One control call. Its context ends when the caller goes away or cancels, when its deadline
// passes, or when the agent cuts calls short. It waits for admission, runs its body on a worker
// and answers; the reactor goes with the call.
class CallReactor final : public grpc::ServerUnaryReactor, public Admission::Waiter {
 public:
  // Runs the handler under the call's context and gives the status to answer with (the response,
  // if any, already in place).
  using Body = std::function<grpc::Status(const ctx::CtxPtr&)>;

  CallReactor(grpc::CallbackServerContext* context, CallInfo info, CallHost& host, Body body)
      : info_(std::move(info)), host_(host), body_(std::move(body)) {
    if (context->deadline() != std::chrono::system_clock::time_point::max()) {
      auto left = context->deadline() - std::chrono::system_clock::now();
      deadline_ = ctx::Clock::now() + std::chrono::duration_cast<ctx::Clock::duration>(left);
      std::tie(ctx_, cancel_) = ctx::WithDeadline(host.calls, *deadline_);
    } else {
      std::tie(ctx_, cancel_) = ctx::WithCancel(host.calls);
    }
    sys::HandOff(this);  // to the thread of OnCancel or OnDone
  }
  ~CallReactor() override { cancel_(); }

  bool Start() override {
    absl::Status started = host_.workers.Submit([this] { Run(); });
    if (started.ok()) return true;
    End({grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(started.message())});
    return false;
  }

  void Drop(const grpc::Status& status) override { End(status); }

  void OnCancel() override {
    sys::TakeOver(this);
    // The server cancels a call whose deadline has passed; that is the deadline, not the peer:
    // the context ends by its own deadline.
    bool expired = deadline_ && ctx::Clock::now() + std::chrono::milliseconds(50) >= *deadline_;
    grpc::Status why =
        expired ? grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                               std::string(ctx::DeadlineExceeded().message()))
                : grpc::Status(grpc::StatusCode::CANCELLED, std::string(ctx::Canceled().message()));
    if (host_.admission.Withdraw(this, why)) return;  // it was still waiting for its turn
    if (!expired) cancel_();
    sys::HandOff(this);
  }
  void OnDone() override {
    sys::TakeOver(this);
    delete this;
  }

 private:
  void Run() {
    started_ = std::chrono::steady_clock::now();
    grpc::Status status;
    {
      // What the handler logs carries the call's id (and the caller's name).
      std::vector<std::pair<std::string, std::string>> fields = {{"call", info_.id}};
      if (!info_.caller.names.empty()) fields.emplace_back("peerName", info_.caller.names[0]);
      logx::ThreadFields scope(std::move(fields));
      status = body_(ctx_);
    }
    Admission& admission = host_.admission;
    End(status);  // this may be gone after End
    admission.Leave();
  }

  // Counts and logs the call with the code its caller gets, and answers.
  void End(const grpc::Status& status) {
    auto now = std::chrono::steady_clock::now();
    auto took = now - info_.arrived;
    auto waited = Waiter::waited() ? (started_ ? *started_ : now) - info_.arrived
                                   : std::chrono::steady_clock::duration::zero();
    host_.observer.ControlCall(info_.method, CodeName(status.error_code()),
                               std::chrono::duration<double>(took).count());
    LogCallEnd(info_, status, took, waited);
    sys::HandOff(this);
    Finish(status);
  }

  const CallInfo info_;
  CallHost& host_;
  const Body body_;
  std::optional<ctx::Clock::time_point> deadline_;
  std::optional<std::chrono::steady_clock::time_point> started_;  // on a worker
  ctx::CtxPtr ctx_;
  ctx::CancelFunc cancel_;
};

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
          sys::StatusText("grpc: error unmarshalling request: " +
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
        Finish(status);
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
    observer_.ControlCall("unknown", CodeName(status.error_code()), 0);
    LogCallEnd(call, status, std::chrono::steady_clock::now() - call.arrived);
    return new Refusal(status);
  }

 private:
  const std::vector<std::string> services_;
  obs::Observer& observer_;
};

// The service: each method hands the call's context and request to its handler.
class ControlService final : public CallbackMethods {
 public:
  explicit ControlService(CallHost host) : host_(host) {}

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
    CallInfo call{.method = "InitVM", .caller = CallerOf(*c)};
    if (!host_.gate.Admit(call.caller, Path("InitVM"))) {
      return Refuse(call, c, Refused());
    }
    ::control::InitVMRequest decoded;
    grpc::Status status = Decode(req, &decoded);
    if (status.ok()) status = {grpc::StatusCode::UNIMPLEMENTED, "method InitVM not implemented"};
    return Refuse(call, c, status);
  }

 private:
  // Decodes the request and hands the call to admission; its body runs the handler and turns
  // its result into the answer.
  template <typename Req, typename Handle>
  grpc::ServerUnaryReactor* Start(std::string_view method, grpc::CallbackServerContext* c,
                                  const grpc::ByteBuffer* raw_req, grpc::ByteBuffer* raw_resp,
                                  Handle handle) {
    CallInfo call{.method = method, .caller = CallerOf(*c)};
    if (!host_.gate.Admit(call.caller, Path(method))) {
      return Refuse(call, c, Refused());
    }
    Req req;
    if (grpc::Status decoded = Decode(raw_req, &req); !decoded.ok()) {
      return Refuse(call, c, decoded);
    }
    call.subject = SubjectOf(req);
    auto body = [this, raw_resp, req = std::move(req),
                 handle = std::move(handle)](const ctx::CtxPtr& ctx) {
      auto result = handle(ctx, req);
      absl::Status call_err = ctx->Err();
      if (!host_.calls->Err().ok()) {
        // A call cut short by the agent's forced stop failed because it was cancelled, whatever
        // its program's end looked like.
        if (!result.ok()) return ToGrpcStatus(absl::CancelledError(result.status().message()));
      } else if (call_err.code() == absl::StatusCode::kCancelled) {
        // The caller gave up: that is what it got, whatever the killed program said.
        return ToGrpcStatus(
            absl::CancelledError(result.ok() ? call_err.message() : result.status().message()));
      }
      if (!result.ok()) return ToGrpcStatus(result.status());
      bool own = false;
      grpc::ByteBuffer out;
      grpc::Status status =
          grpc::SerializationTraits<typename decltype(result)::value_type>::Serialize(*result, &out,
                                                                                      &own);
      raw_resp->Swap(&out);
      return status;
    };
    auto* reactor = new CallReactor(c, std::move(call), host_, std::move(body));
    host_.admission.Enter(reactor);
    return reactor;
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
    auto took = std::chrono::steady_clock::now() - call.arrived;
    host_.observer.ControlCall(call.method, CodeName(status.error_code()),
                               std::chrono::duration<double>(took).count());
    LogCallEnd(call, status, took);
    grpc::ServerUnaryReactor* reactor = c->DefaultReactor();
    reactor->Finish(status);
    return reactor;
  }

  CallHost host_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewControlService(CallHost host) {
  return std::make_unique<ControlService>(host);
}

std::unique_ptr<grpc::CallbackGenericService> NewUnknownCalls(std::vector<std::string> services,
                                                              obs::Observer& observer) {
  return std::make_unique<UnknownCalls>(std::move(services), observer);
}

grpc::Status ToGrpcStatus(const absl::Status& err) {
  // Valid UTF-8, short enough for any client's metadata limit (8 KiB by default), and without
  // what a header value may not hold.
  std::string msg = sys::StatusText(sys::ToValidUtf8(sys::Clip(sys::Text(err), 4096)));
  switch (err.code()) {
    case absl::StatusCode::kDeadlineExceeded:
      return {grpc::StatusCode::DEADLINE_EXCEEDED, msg};
    case absl::StatusCode::kCancelled:
      return {grpc::StatusCode::CANCELLED, msg};
    case absl::StatusCode::kResourceExhausted:
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, msg};
    case absl::StatusCode::kUnavailable:
      return {grpc::StatusCode::UNAVAILABLE, msg};
    default:
      return {grpc::StatusCode::UNKNOWN, msg};
  }
}

}  // namespace brantix::grpcx
