#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "agent.pb.h"
#include "grpcpp/channel.h"

namespace brantix::ctl {

// What every command shares: where the agent is, how long a call may take, how to talk to it and
// how to print the answer.
struct Globals {
  std::string addr = "127.0.0.1:8080";
  std::chrono::milliseconds timeout = std::chrono::seconds(330);
  std::string tls_ca, tls_cert, tls_key, tls_server_name;
  bool json = false;
};

// The longest duration an option takes.
inline constexpr absl::Duration kMaxDuration = absl::Hours(24);

// "500ms", "10s", "5m", "1h30m", "1.5s": a duration from 1ms to kMaxDuration, else an error.
absl::StatusOr<std::chrono::milliseconds> ParseDuration(const std::string& text);

// A channel to the agent: plaintext, or TLS (with a client certificate for mutual TLS) when any
// TLS option is given. Files that cannot be read are an error.
absl::StatusOr<std::shared_ptr<grpc::Channel>> Connect(const Globals& g);

// Exit statuses.
inline constexpr int kOk = 0, kCallFailed = 1, kUsage = 2;

// Serves /reporter.AgentService/Report on `listen`, printing each report as one JSON line with the
// time and the peer (with `summary`, one short line: "report 5 from IP: 2 domains: UUID running,
// UUID shutoff"), answering `code` and `msg`, until SIGINT or SIGTERM. TLS when cert and key
// are given; mutual TLS with `client_ca`.
int RunSink(const std::string& listen, int code, const std::string& msg, const std::string& cert,
            const std::string& key, const std::string& client_ca, bool summary = false);

// The agent's status for a reader: one fact per line ("version: 0.2.0 (commit abc)"), times in
// UTC, the last pass's error and each component's reason when there is one.
std::string StatusText(const brantix::v1::StatusResponse& status);
// A drain in one line: "draining since TIME (operator): REASON", or "not draining".
std::string DrainText(const brantix::v1::Drain& drain);
// A guest's interfaces as `brantixctl guest` prints them: "source: agent", then one line per
// interface ("eth0 52:54:00:aa:bb:cc 192.0.2.5/24 fe80::1/64"), or "error: WHY".
std::string GuestText(const brantix::v1::GuestInfo& guest);

// Why the agent is not serving, from its status: the reasons of the components that are not
// ("collector: 3 passes in a row failed: connect: ..."), joined by "; ".
std::string NotServingReason(const brantix::v1::StatusResponse& status);

}  // namespace brantix::ctl
