#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "center/control/common.h"
#include "pkg/cmd_client/cmd_client.h"
#include "pkg/ctx/context.h"
#include "pkg/obs/obs.h"
#include "pkg/proto/control/handlers.h"

namespace brantix::control {

inline constexpr std::chrono::seconds kCommandTimeout{300};

// The host paths the VM operations use; tests give folders of their own.
struct Paths {
  std::string scripts_dir = "/opt/brantix/scripts";
  std::string virsh = "/usr/bin/virsh";
};

// Control-side runner: logs the call at info level and runs `cmdName` through `runner` under
// `ctx` and a deadline of `timeout`; gives the program's standard output, or the error (its
// standard error dropped).
absl::StatusOr<std::string> ExecCmdWithTimeout(
    cmd_client::Runner& runner, const ctx::CtxPtr& ctx, const std::string& cmdName,
    const std::vector<std::string>& args,
    std::chrono::steady_clock::duration timeout = kCommandTimeout,
    std::string_view kind = "program");

// The VM operations of the control service. Stateless apart from the script store; safe for any
// number of concurrent calls.
class Handlers final : public control_proto::Handlers {
 public:
  // Programs run through `runner` (as "script" or "virsh"); `observer` hears of every script
  // download; once `gate` is closed no download starts; with `signatures`, only scripts their
  // publisher signed run.
  Handlers(const Paths& paths, std::function<DownloadChannel()> channel, cmd_client::Runner& runner,
           std::chrono::steady_clock::duration timeout = kCommandTimeout,
           obs::Observer& observer = obs::NoObserver(), sys::StartGate* gate = nullptr,
           Signatures* signatures = nullptr);

  absl::StatusOr<::control::CreateVMResponse> HandCreateVM(
      const ctx::CtxPtr& ctx, const ::control::CreateVMRequest& req) override;
  absl::StatusOr<::control::DeleteVMResponse> HandDeleteVM(
      const ctx::CtxPtr& ctx, const ::control::DeleteVMRequest& req) override;
  absl::StatusOr<::control::ScaleVMResponse> HandScaleVM(
      const ctx::CtxPtr& ctx, const ::control::ScaleVMRequest& req) override;
  absl::StatusOr<::control::ReCreateVMResponse> HandReCreateVM(
      const ctx::CtxPtr& ctx, const ::control::ReCreateVMRequest& req) override;
  absl::StatusOr<::control::OperationVMResponse> HandPowerVM(
      const ctx::CtxPtr& ctx, const ::control::OperationVMRequest& req) override;

  ScriptStore& store() { return store_; }

 private:
  // Validates the script and runs it with `args`, holding it valid until the run has ended.
  absl::StatusOr<std::string> RunScript(const ctx::CtxPtr& ctx, const std::string& name,
                                        const std::string& md5,
                                        const std::vector<std::string>& args);

  ScriptStore store_;
  const std::string virsh_;
  cmd_client::Runner& runner_;
  const std::chrono::steady_clock::duration timeout_;
};

}  // namespace brantix::control
