#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "absl/status/status.h"

namespace brantix::sys {

// Runs slow work away from a loop, on a thread that lives only while there is work: started
// for a task when none runs, ended when no task waits. One task runs at a time; a task given
// while one runs waits for it, and a later one takes the waiting one's place (what waits is
// always the latest ask, as for a periodic look at something).
class Offload {
 public:
  explicit Offload(std::string name) : name_(std::move(name)) {}
  ~Offload() { Stop(); }
  Offload(const Offload&) = delete;
  Offload& operator=(const Offload&) = delete;

  // Hands `task` over. An error when no thread could be started for it (the task is dropped)
  // or after Stop.
  absl::Status Run(std::function<void()> task);
  // Waits for the task in progress, drops the one waiting; nothing runs after. Idempotent.
  void Stop();
  // Whether a task runs or waits.
  bool busy();

 private:
  void Main();

  const std::string name_;
  std::mutex mu_;
  std::function<void()> waiting_;  // guarded by mu_
  bool running_ = false;           // guarded by mu_: a thread takes the tasks
  bool stopped_ = false;           // guarded by mu_
  std::thread thread_;             // guarded by mu_: the last one started
};

}  // namespace brantix::sys
