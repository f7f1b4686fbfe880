#pragma once

#include "absl/status/statusor.h"
#include "control.pb.h"
#include "pkg/ctx/context.h"

namespace brantix::control_proto {

// What carries out the implemented methods of control.VMCreationService: each call under its
// own context (the caller's deadline and cancellation), answered with the response or an error.
// The control server calls it; the agent's VM operations implement it.
class Handlers {
 public:
  virtual ~Handlers() = default;
  virtual absl::StatusOr<::control::CreateVMResponse> HandCreateVM(
      const ctx::CtxPtr& ctx, const ::control::CreateVMRequest& req) = 0;
  virtual absl::StatusOr<::control::DeleteVMResponse> HandDeleteVM(
      const ctx::CtxPtr& ctx, const ::control::DeleteVMRequest& req) = 0;
  virtual absl::StatusOr<::control::ScaleVMResponse> HandScaleVM(
      const ctx::CtxPtr& ctx, const ::control::ScaleVMRequest& req) = 0;
  virtual absl::StatusOr<::control::ReCreateVMResponse> HandReCreateVM(
      const ctx::CtxPtr& ctx, const ::control::ReCreateVMRequest& req) = 0;
  virtual absl::StatusOr<::control::OperationVMResponse> HandPowerVM(
      const ctx::CtxPtr& ctx, const ::control::OperationVMRequest& req) = 0;
};

}  // namespace brantix::control_proto
