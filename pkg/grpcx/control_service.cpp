#include "pkg/grpcx/control_service.h"

#include <chrono>
#include <iterator>

#include "control.grpc.pb.h"
#include "pkg/grpcx/library_log.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/handoff.h"
#include "pkg/sys/utf8.h"

namespace brantix::grpcx {
namespace {

std::string_view CodeName(grpc::StatusCode code) {
  auto i = static_cast<size_t>(code);
  return i < std::size(obs::kCodeNames) ? obs::kCodeNames[i] : "UNKNOWN";
}

// One control call. Its context ends when the caller goes away or cancels, when its deadline
// passes, or when the agent cuts calls short. It waits for admission, runs its body on a worker
// and answers; the reactor goes with the call.
class CallReactor final : public grpc::ServerUnaryReactor, public Admission::Waiter {
 public:
  // Runs the handler under the call's context and gives the status to answer with (the response,
  // if any, already in place).
  using Body = std::function<grpc::Status(const ctx::CtxPtr&)>;

  CallReactor(grpc::CallbackServerContext* context, std::string_view method, CallHost& host,
              Body body)
      : method_(method), host_(host), body_(std::move(body)) {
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
    End({grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(started.message())}, {});
    return false;
  }

  void Drop(const grpc::Status& status) override { End(status, {}); }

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
    auto start = std::chrono::steady_clock::now();
    grpc::Status status = body_(ctx_);
    Admission& admission = host_.admission;
    End(status, std::chrono::steady_clock::now() - start);  // this may be gone after End
    admission.Leave();
  }

  // Counts the call with the code its caller gets, and answers.
  void End(const grpc::Status& status, std::chrono::steady_clock::duration took) {
    host_.observer.ControlCall(method_, CodeName(status.error_code()),
                               std::chrono::duration<double>(took).count());
    sys::HandOff(this);
    Finish(status);
  }

  const std::string_view method_;
  CallHost& host_;
  const Body body_;
  std::optional<ctx::Clock::time_point> deadline_;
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
          "grpc: error unmarshalling request: " +
              sys::ToValidUtf8(why.empty() ? "cannot parse invalid wire-format data" : why)};
}

class UnknownCalls final : public grpc::CallbackGenericService {
 public:
  explicit UnknownCalls(std::vector<std::string> services) : services_(std::move(services)) {}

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
    return new Refusal({grpc::StatusCode::UNIMPLEMENTED, sys::ToValidUtf8(message)});
  }

 private:
  const std::vector<std::string> services_;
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
    ::control::InitVMRequest decoded;
    grpc::Status status = Decode(req, &decoded);
    if (status.ok()) status = {grpc::StatusCode::UNIMPLEMENTED, "method InitVM not implemented"};
    return Refuse("InitVM", c, status);
  }

 private:
  // Decodes the request and hands the call to admission; its body runs the handler and turns
  // its result into the answer.
  template <typename Req, typename Handle>
  grpc::ServerUnaryReactor* Start(std::string_view method, grpc::CallbackServerContext* c,
                                  const grpc::ByteBuffer* raw_req, grpc::ByteBuffer* raw_resp,
                                  Handle handle) {
    Req req;
    if (grpc::Status decoded = Decode(raw_req, &req); !decoded.ok()) {
      return Refuse(method, c, decoded);
    }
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
    auto* reactor = new CallReactor(c, method, host_, std::move(body));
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

  // Answers at once, without running anything; counted like every other call.
  grpc::ServerUnaryReactor* Refuse(std::string_view method, grpc::CallbackServerContext* c,
                                   const grpc::Status& status) {
    host_.observer.ControlCall(method, CodeName(status.error_code()), 0);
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

std::unique_ptr<grpc::CallbackGenericService> NewUnknownCalls(std::vector<std::string> services) {
  return std::make_unique<UnknownCalls>(std::move(services));
}

grpc::Status ToGrpcStatus(const absl::Status& err) {
  // Valid UTF-8, and short enough for any client's metadata limit (8 KiB by default).
  std::string msg = sys::ToValidUtf8(sys::Clip(sys::Text(err), 4096));
  switch (err.code()) {
    case absl::StatusCode::kDeadlineExceeded:
      return {grpc::StatusCode::DEADLINE_EXCEEDED, msg};
    case absl::StatusCode::kCancelled:
      return {grpc::StatusCode::CANCELLED, msg};
    case absl::StatusCode::kResourceExhausted:
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, msg};
    default:
      return {grpc::StatusCode::UNKNOWN, msg};
  }
}

}  // namespace brantix::grpcx
