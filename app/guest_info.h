#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "agent.pb.h"
#include "pkg/cmd_client/cmd_client.h"
#include "pkg/ctx/context.h"
#include "pkg/sys/clock.h"
#include "pkg/workers/workers.h"

namespace brantix::app {

// The interfaces in the table `virsh domifaddr` prints (a header, a line of dashes, then one row
// per address: name, MAC, protocol, "ADDRESS/PREFIX"; a row whose name is "-" is another address
// of the interface above it; "N/A" stands for no address). Anything else is an error naming the
// line.
absl::StatusOr<std::vector<brantix::v1::Interface>> ParseDomIfAddr(std::string_view table);

// brantix.v1.Agent/GuestInfo: what a guest says of its network interfaces. One run per VM at a
// time (callers asking while it runs get its answer), at most kMaxRunning runs at once (beyond:
// RESOURCE_EXHAUSTED). A run asks the guest agent (`virsh domifaddr VM --source agent`) and,
// when that fails, the host's neighbour table (`--source arp`), both within kTimeout; after the
// guest agent of a VM failed, it is not asked again for kAgentPause. A run past kTimeout answers
// DEADLINE_EXCEEDED; two failed sources answer a GuestInfo whose `error` says why.
class GuestInfoAsker {
 public:
  static constexpr int kMaxRunning = 8;
  static constexpr std::chrono::seconds kTimeout{5};
  static constexpr std::chrono::seconds kAgentPause{60};

  struct Options {
    std::string virsh = "/usr/bin/virsh";
    // The one key of a VM whatever the text that names it (case, dashes, its domain's name).
    std::function<std::string(const std::string&)> key_of = nullptr;
    sys::Clock* clock = &sys::RealClock();
  };
  using Done = std::function<void(absl::StatusOr<brantix::v1::GuestInfo>)>;

  GuestInfoAsker(Options options, cmd_client::Runner& runner);
  // Stops, then waits for the runs.
  ~GuestInfoAsker();

  // Asks what `vm` (a uuid or a domain's name) says; `done` is called once, from a thread of the
  // asker's own or, when the call is refused at once, from this one.
  void Ask(const std::string& vm, Done done);
  // Runs in progress are cut short and answered UNAVAILABLE; later calls too.
  void Stop();

  // Runs in progress (for tests).
  int running();

 private:
  struct Run {
    std::vector<Done> waiting;
  };
  absl::StatusOr<brantix::v1::GuestInfo> Ask(const std::string& vm, const std::string& key);
  void Finish(const std::string& key, const absl::StatusOr<brantix::v1::GuestInfo>& answer);

  const Options opts_;
  cmd_client::Runner& runner_;
  ctx::CtxPtr ctx_;  // the runs'; cancelled by Stop
  ctx::CancelFunc cancel_;
  std::mutex mu_;
  bool stopped_ = false;                                 // guarded by mu_
  std::map<std::string, std::unique_ptr<Run>> runs_;     // guarded by mu_; by VM key
  std::map<std::string, sys::Clock::time_point> pause_;  // guarded by mu_; guest agent failed at
  workers::Workers workers_;                             // last: goes first, waiting for the runs
};

}  // namespace brantix::app
