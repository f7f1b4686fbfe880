#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/ctx/context.h"

namespace brantix::control {

// A readers-writer lock per name (a script's): any number share a name, one holds it alone; a
// waiting writer holds back new readers. A wait ends when the name is had, or at once when the
// caller's context ends (cancelled or past its deadline) with the context's error.
//
// Each time a holder that had a name alone lets it go (Unlock, Downgrade) the name's generation
// moves on: a caller that found the script unfit under one generation and waits to fetch it
// alone gives up the wait when the generation moves (LockAloneUnlessChanged), since the holder
// before it may just have made the script fit.
class NameLocks {
 public:
  // With `generation`, the name's generation as it was had.
  absl::Status Lock(const ctx::CtxPtr& ctx, const std::string& name, bool exclusive,
                    uint64_t* generation = nullptr);
  // Holds `name` alone (true), or gives up the wait, holding nothing, once its generation is no
  // longer `seen` (false).
  absl::StatusOr<bool> LockAloneUnlessChanged(const ctx::CtxPtr& ctx, const std::string& name,
                                              uint64_t seen);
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
    uint64_t generation = 0;  // exclusive holds let go (kept while the name is in use)
  };
  // Holds `name` (true), or with `unless` gives up once its generation is not that (false).
  absl::StatusOr<bool> Take(const ctx::CtxPtr& ctx, const std::string& name, bool exclusive,
                            std::optional<uint64_t> unless, uint64_t* generation);
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, State> names_;  // guarded by mu_
};

}  // namespace brantix::control
