#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server_context.h"
#include "pkg/calls/admission.h"
#include "pkg/ctx/context.h"
#include "pkg/grpcx/control_service.h"
#include "pkg/grpcx/status_service.h"
#include "pkg/net/listener.h"
#include "pkg/obs/obs.h"

namespace brantix::grpcx {

// The health service names the control port answers for.
inline constexpr char kControlService[] = "control.VMCreationService";
inline constexpr char kCollectorService[] = "brantix.collector";
inline constexpr char kStatusService[] = "brantix.v1.Agent";
// SERVING while new VMs may be placed on the host (not draining).
inline constexpr char kPlacementService[] = "brantix.placement";
// libvirt's daemon, as the health checks last found it ([Health] check_libvirt).
inline constexpr char kLibvirtService[] = "brantix.libvirt";

// Calls one connection may have open at once (HTTP/2 streams): a peer's further calls wait on
// its side until one ends.
inline constexpr int kMaxStreamsPerConnection = 1024;

// How the control port holds up under load and abuse.
struct ServerLimits {
  // Calls running at once and waiting (max_running 0: no bound), in each lane: script calls,
  // and power calls (OperationVM).
  calls::Admission::Limits calls;
  calls::Admission::Limits power;
  // Accepted connections may not take descriptors numbered from here on (0: no such bound).
  int keep_descriptors_from = 0;
  // A connection that has not completed its handshake (TLS, HTTP/2 settings) within this time is
  // closed, and so is one that starts no call within `first_call`, and one without a call in
  // flight for `idle` (see net::Listener).
  std::chrono::milliseconds handshake{10'000};
  std::chrono::milliseconds first_call{30'000};
  std::chrono::milliseconds idle{300'000};
  // At a stop: how long an answer that cannot be delivered (a peer that does not read), or a
  // stream that does not end, may hold it once every handler has returned.
  std::chrono::milliseconds undelivered_grace{10'000};
  // The listener's wait for connections (see net::Listener::Options::wait).
  int (*listener_wait)(int, epoll_event*, int, int) = ::epoll_wait;
};

// The control server: control.VMCreationService, the standard health service, server
// reflection and, when given its source, the agent's status (brantix.v1.Agent) on
// Grpc.host:Grpc.port.
//
// Start binds and starts serving before it returns ("grpc server listening on: ADDR" on standard
// output once it listens), or gives "listen tcp ADDR: reason". Stop stops gracefully: no new
// calls, in-flight calls run to their end without a time limit; once every handler has returned,
// an answer or stream that still cannot be delivered is cancelled after a grace; then "grpc
// server exit." on standard output (also when it never started).
//
// Every call's context is a child of `calls`: cancelling it cancels the calls in progress (their
// programs killed, CANCELLED to the callers). CancelCalls does that and ends a stop that would
// wait long within seconds, whatever the peers do. A call's context also ends at the caller's
// deadline and as soon as the caller cancels or goes away. Handlers run on workers of the
// server's own, at most as many at once as the limits allow (calls::Admission).
class ControlServer : public obs::Component {
 public:
  struct Options {
    sys::Host host;  // where to listen
    int port = 0;    // 0: a port the system picks (see port())
    ServerLimits limits = {};
    std::shared_ptr<grpc::ServerCredentials> credentials = {};  // none: plaintext
    // Under mutual TLS: the names a caller's certificate must carry one of (empty: any caller
    // the credentials let in). Every service answers the others PERMISSION_DENIED and logs the
    // refusal with the caller's address.
    std::vector<std::string> client_names = {};
    // How long the answer of a call with an idempotency key is kept for a retry (0: not kept).
    std::chrono::seconds replay{600};
    // Whether an operation whose callers all gave up runs on to its own bounds.
    bool finish_abandoned = false;
    // The VM (uuid) a domain name stands for, for the order of operations per VM.
    std::function<std::string(const std::string& domain)> vm_of_domain = nullptr;
    // What brantix.v1.Agent/Status answers (none: the service is not offered).
    StatusSource status = nullptr;
    // What brantix.v1.Agent/SetDrain does (none: UNIMPLEMENTED).
    DrainSetter set_drain = nullptr;
    // What brantix.v1.Agent/GuestInfo does (none: UNIMPLEMENTED).
    GuestAsker guest_info = nullptr;
    // Why CreateVM and ReCreateVM may not run now ("host is draining: ..."; "": they may). A call
    // refused so answers FAILED_PRECONDITION before anything is downloaded or run.
    std::function<std::string()> placement_refusal = nullptr;
    // Where calls that may change the host are recorded (none: nowhere).
    AuditTrail* audit = nullptr;
    // Where brantix.v1.Agent/Watch reads from and the control calls are told (none: Watch is
    // UNIMPLEMENTED). Its streams end as the server stops.
    EventLog* events = nullptr;
    // The loop the connection acceptor runs on (it must outlive the server); none: a thread.
    sys::Loop* loop = nullptr;
  };
  ControlServer(Options options, control_proto::Handlers& handlers,
                const ctx::CtxPtr& calls = ctx::Background(),
                obs::Observer& observer = obs::NoObserver());
  ~ControlServer() override;

  std::string_view Name() const override { return "control server"; }
  absl::Status Start() override;
  obs::Health health() const override;
  void Stop() override;

  // The port it listens on, once started.
  int port() const;
  // The limits in force (the call bounds as the last reload set them).
  ServerLimits limits() const;

  // Sets the health status of `service` ("" is the whole agent). Ignored once stopping.
  void SetServing(const std::string& service, bool serving);
  // Whether the server still takes connections and calls: a connection through the real
  // listening port must be accepted, and a health check over an in-process channel answered,
  // both within `limit`.
  bool Responsive(std::chrono::milliseconds limit);
  // Cuts the calls in progress short (a second stop signal), and every call and stream still
  // open a moment later.
  void CancelCalls();
  // The agent is stopping: calls waiting for a place, and calls that come from now on, are
  // answered UNAVAILABLE "the agent is stopping"; the calls that run go on. Stop does this too.
  void RefuseNewCalls();
  // What a reload may change while calls run: from now on.
  void SetFinishAbandoned(bool on);
  void SetReplay(std::chrono::seconds keep);
  void SetCallLimits(calls::Admission::Limits calls, calls::Admission::Limits power);
  void SetClientNames(std::vector<std::string> names);

  // Calls running, waiting for a place (in every lane, or in one), waiting for their VM, and
  // Watch streams open.
  int running();
  int queued();
  int running(calls::Lane lane);
  int queued(calls::Lane lane);
  int waiting_for_vm();
  // Callers waiting for an answer (several may wait for one operation).
  int callers();
  int watchers();
  // The connections of the control port (see net::Listener); zeros before the start.
  net::Listener::Stats connections();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The listen address "HOST:PORT" of host and port (an IPv6 host in brackets), and whether (and
// why not) it can be listened on.
std::string ListenAddress(const sys::Host& host, int port);
absl::Status CheckListen(const sys::Host& host, int port = 0);

}  // namespace brantix::grpcx
