// What the listener learns of each connection's calls from gRPC: their starts and ends (an idle
// connection's bound counts from its last call), refusals, and its figures.
#include <algorithm>

#include "pkg/net/listener.h"
#include "pkg/sys/address.h"
#include "pkg/sys/clock.h"

namespace brantix::net {

void Listener::CallStarted(std::string_view peer) {
  std::string key = sys::PeerAddressText(peer);
  std::lock_guard lock(mu_);
  calls_peak_ = std::max(calls_peak_, ++calls_);
  auto it = conns_.find(key);
  if (it == conns_.end()) return;
  ++it->second->calls;
  it->second->called = true;
}

void Listener::CallEnded(std::string_view peer) {
  std::string key = sys::PeerAddressText(peer);
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (calls_ > 0) --calls_;
    // A burst of calls has gone: the loop trims what gRPC kept for them.
    wake = !trim_at_ && calls_peak_ == calls_ + kTrimAfterCalls;
    auto it = conns_.find(key);
    if (it != conns_.end() && it->second->calls > 0) {
      Conn& c = *it->second;
      c.active = sys::SteadyNow();
      // A bound falls due again: the loop learns when, unless it looks before that anyway (it
      // then finds the bound itself).
      wake |= --c.calls == 0 && Due(c) < armed_;
    }
    if (wake) ++stats_.woken;
  }
  if (wake) Wake();
}

void Listener::Refused(std::string_view peer) {
  std::string key = sys::PeerAddressText(peer);
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(key);
    if (it == conns_.end() || it->second->refused) return;
    it->second->refused = sys::SteadyNow();
    if (Due(*it->second) >= armed_) return;  // the loop looks before it falls due
    ++stats_.woken;
  }
  Wake();
}

bool Listener::WaitAccepted(int client_port, Clock::time_point until) {
  std::unique_lock lock(mu_);
  return accepted_cv_.wait_until(lock, until, [&] {
    return std::find(recent_ports_.begin(), recent_ports_.end(), client_port) !=
           recent_ports_.end();
  });
}

Listener::Stats Listener::stats() {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.connections = static_cast<int>(conns_.size());
  return s;
}

}  // namespace brantix::net
