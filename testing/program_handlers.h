#pragma once

#include <string>

#include "pkg/cmd_client/cmd_client.h"
#include "pkg/proto/control/handlers.h"

namespace brantix::testing {

// Handlers for tests of the control server alone: OperationVM runs `program` with the action and
// the uuid as its two arguments (under the call's context, through `runner`) and answers with
// its output; the script methods are not served ("no scripts here", an error like a handler's).
class ProgramHandlers final : public control_proto::Handlers {
 public:
  ProgramHandlers(std::string program, cmd_client::Runner& runner)
      : program_(std::move(program)), runner_(runner) {}

  absl::StatusOr<::control::OperationVMResponse> HandPowerVM(
      const ctx::CtxPtr& ctx, const ::control::OperationVMRequest& req) override {
    cmd_client::Output out =
        runner_.Run(ctx, std::chrono::seconds(300), program_, {req.action(), req.uuid()}, "virsh");
    if (!out.err.ok()) return out.err;
    ::control::OperationVMResponse resp;
    resp.set_message(out.bytes);
    return resp;
  }
  absl::StatusOr<::control::CreateVMResponse> HandCreateVM(
      const ctx::CtxPtr&, const ::control::CreateVMRequest&) override {
    return NoScripts();
  }
  absl::StatusOr<::control::DeleteVMResponse> HandDeleteVM(
      const ctx::CtxPtr&, const ::control::DeleteVMRequest&) override {
    return NoScripts();
  }
  absl::StatusOr<::control::ScaleVMResponse> HandScaleVM(
      const ctx::CtxPtr&, const ::control::ScaleVMRequest&) override {
    return NoScripts();
  }
  absl::StatusOr<::control::ReCreateVMResponse> HandReCreateVM(
      const ctx::CtxPtr&, const ::control::ReCreateVMRequest&) override {
    return NoScripts();
  }

 private:
  static absl::Status NoScripts() { return absl::UnknownError("no scripts here"); }

  const std::string program_;
  cmd_client::Runner& runner_;
};

}  // namespace brantix::testing
