#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "center/control/control.h"
#include "config/config.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server_context.h"
#include "pkg/ctx/context.h"
#include "pkg/obs/obs.h"

namespace brantix::grpcx {

using StopFunc = std::function<void()>;

// The health service names the control port answers for.
inline constexpr char kControlService[] = "control.VMCreationService";
inline constexpr char kCollectorService[] = "brantix.collector";

// The control server: control.VMCreationService, the standard health service and server
// reflection on Grpc.host:Grpc.port.
//
// Start binds and starts serving before it returns ("grpc server listening on: ADDR" on standard
// output once it listens), or gives "listen tcp ADDR: reason". Stop stops gracefully: no new
// calls, in-flight calls run to their end without a time limit, then "grpc server exit." on
// standard output (also when it never started).
//
// Every call's context is a child of `calls`: cancelling it cancels the calls in progress (their
// programs killed, CANCELLED to the callers), which ends a graceful stop that would wait long.
// A call's context also ends at the caller's deadline and as soon as the caller cancels or goes
// away. Handlers run on workers of the server's own: threads are reused from call to call, a new
// one starts only when every thread is busy (no limit), and threads idle for a minute end.
class ControlServer : public obs::Part {
 public:
  ControlServer(config::GrpcSection cfg, control::Handlers& handlers,
                ctx::CtxPtr calls = ctx::Background(), obs::Observer& observer = obs::NoObserver());
  ~ControlServer() override;

  std::string_view Name() const override { return "control server"; }
  absl::Status Start() override;
  obs::Health health() const override;
  void Stop() override;

  // The credentials the port speaks (set before Start); plaintext when never set.
  void SetCredentials(std::shared_ptr<grpc::ServerCredentials> credentials);

  // Sets the health status of `service` ("" is the whole agent). Ignored once stopping.
  void SetServing(const std::string& service, bool serving);
  // Answers whether the server still serves calls: a health check over an in-process channel.
  bool Responsive(std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The control server started as one action, for callers that want only the stop action.
absl::StatusOr<StopFunc> Init(const config::Config& cfg, control::Handlers& handlers,
                              ctx::CtxPtr calls = ctx::Background());

// The listen address "%s:%d" of the configuration, and whether (and why not) it can be listened on.
std::string ListenAddress(const config::GrpcSection& grpc);
absl::Status CheckListen(const std::string& address);

// A handler's error as the peer sees it: deadline and cancellation keep their codes, everything
// else is UNKNOWN with the error's text.
grpc::Status ToGrpcStatus(const absl::Status& err);

}  // namespace brantix::grpcx
