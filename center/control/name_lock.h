#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "absl/status/status.h"
#include "pkg/ctx/context.h"

namespace brantix::control {

// A readers-writer lock per name (a script's): any number share a name, one holds it alone; a
// waiting writer holds back new readers. A wait ends when the name is had, or at once when the
// caller's context ends (cancelled or past its deadline) with the context's error.
class NameLocks {
 public:
  absl::Status Lock(const ctx::CtxPtr& ctx, const std::string& name, bool exclusive);
  void Unlock(const std::string& name, bool exclusive);
  // Turns an exclusive hold into a shared one, letting readers in.
  void Downgrade(const std::string& name);
  // Callers waiting to hold `name` alone (for tests).
  int WaitingWriters(const std::string& name);

 private:
  struct State {
    int readers = 0;
    bool writer = false;
    int writers_waiting = 0;
    int refs = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, State> names_;  // guarded by mu_
};

}  // namespace brantix::control
