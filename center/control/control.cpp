#include "center/control/control.h"

#include "pkg/logx/logger.h"
#include "pkg/sys/utf8.h"

namespace brantix::control {

absl::StatusOr<std::string> ExecCmdWithTimeout(cmd_client::Runner& runner, const ctx::CtxPtr& ctx,
                                               const std::string& cmdName,
                                               const std::vector<std::string>& args,
                                               std::chrono::steady_clock::duration timeout,
                                               std::string_view kind) {
  logx::Log().Info("ExecCmdWithTimeout",
                   {logx::String("cmdName", cmdName), logx::Strings("args", args)});
  cmd_client::Output out = runner.Run(ctx, timeout, cmdName, args, kind);
  // On an error the output is dropped, even if the program had already printed something.
  if (!out.err.ok()) return out.err;
  return std::move(out.bytes);
}

Handlers::Handlers(const Paths& paths, std::function<DownloadChannel()> channel,
                   cmd_client::Runner& runner, std::chrono::steady_clock::duration timeout,
                   obs::Observer& observer, sys::StartGate* gate, Signatures* signatures)
    : store_(paths.scripts_dir, std::move(channel), {}, observer, gate, signatures),
      virsh_(paths.virsh),
      runner_(runner),
      timeout_(timeout) {}

absl::StatusOr<std::string> Handlers::RunScript(const ctx::CtxPtr& ctx, const std::string& name,
                                                const std::string& md5,
                                                const std::vector<std::string>& args) {
  // The lease lives until the run has returned, so a call for another version cannot replace the
  // file meanwhile. Waiting and downloading are bounded by ctx; timeout_ is applied to the run
  // alone.
  absl::StatusOr<ScriptStore::Lease> lease = store_.Checkout(ctx, name, md5);
  if (!lease.ok()) return lease.status();
  return ExecCmdWithTimeout(runner_, ctx, store_.ScriptPath(name), args, timeout_, "script");
}

namespace {

// The answer to a call: the program's output as the message, or its error.
template <typename Response>
absl::StatusOr<Response> Answer(absl::StatusOr<std::string> output) {
  if (!output.ok()) return output.status();
  Response resp;
  // A program may print anything; the message is a protobuf string and must be valid UTF-8.
  resp.set_message(sys::ToValidUtf8(*output));
  return resp;
}

}  // namespace

absl::StatusOr<::control::CreateVMResponse> Handlers::HandCreateVM(
    const ctx::CtxPtr& ctx, const ::control::CreateVMRequest& req) {
  // Scripts read these by position, so an empty field still keeps its place: without mac2, gw
  // would move from tenth to ninth.
  return Answer<::control::CreateVMResponse>(
      RunScript(ctx, req.script_name(), req.script_md5(),
                {req.ip_nm(), req.cpu(), req.memory(), req.disk(), req.os(), req.uuid(), req.mac1(),
                 req.mac2(), req.mac3(), req.gw(), req.idc(), req.usage(), req.secusage()}));
}

absl::StatusOr<::control::DeleteVMResponse> Handlers::HandDeleteVM(
    const ctx::CtxPtr& ctx, const ::control::DeleteVMRequest& req) {
  return Answer<::control::DeleteVMResponse>(
      RunScript(ctx, req.script_name(), req.script_md5(), {req.domain(), req.uuid()}));
}

absl::StatusOr<::control::ScaleVMResponse> Handlers::HandScaleVM(
    const ctx::CtxPtr& ctx, const ::control::ScaleVMRequest& req) {
  return Answer<::control::ScaleVMResponse>(
      RunScript(ctx, req.script_name(), req.script_md5(), {req.domain(), req.cpu(), req.memory()}));
}

absl::StatusOr<::control::ReCreateVMResponse> Handlers::HandReCreateVM(
    const ctx::CtxPtr& ctx, const ::control::ReCreateVMRequest& req) {
  // Positions differ from those for creation: os is second here and fifth there.
  return Answer<::control::ReCreateVMResponse>(RunScript(
      ctx, req.script_name(), req.script_md5(),
      {req.ip_nm(), req.os(), req.uuid(), req.gw(), req.idc(), req.usage(), req.secusage()}));
}

absl::StatusOr<::control::OperationVMResponse> Handlers::HandPowerVM(
    const ctx::CtxPtr& ctx, const ::control::OperationVMRequest& req) {
  // In virsh, reset and destroy act at once, without a shutdown by the guest.
  static constexpr std::pair<std::string_view, const char*> kActions[] = {
      {"start_vm", "start"}, {"reboot_vm", "reset"}, {"shutdown_vm", "destroy"}};
  const char* command = nullptr;
  for (const auto& [action, virsh_command] : kActions) {
    if (req.action() == action) command = virsh_command;
  }
  // An unknown action yields a successful reply with this text, so callers must read the message;
  // no program is run.
  if (command == nullptr)
    return Answer<::control::OperationVMResponse>(std::string("invalid action"));
  return Answer<::control::OperationVMResponse>(
      ExecCmdWithTimeout(runner_, ctx, virsh_, {command, req.uuid()}, timeout_, "virsh"));
}

}  // namespace brantix::control
