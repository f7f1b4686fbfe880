#pragma once

// What tests and benchmarks of the real binary under load share: a task-limited cgroup and a
// burst of calls.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control.grpc.pb.h"
#include "grpcpp/grpcpp.h"
#include "testing/tempdir.h"

namespace brantix::testing {

// A pids cgroup of the test's own with a task limit, removed (with whatever still runs in it)
// at the end.
class PidsCgroup {
 public:
  explicit PidsCgroup(int max) {
    std::string name = "brantix-test-" + std::to_string(getpid());
    if (std::filesystem::exists("/sys/fs/cgroup/pids/cgroup.procs")) {
      dir_ = "/sys/fs/cgroup/pids/" + name;  // cgroup v1
    } else if (ReadFile("/sys/fs/cgroup/cgroup.controllers").find("pids") != std::string::npos) {
      std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+pids";
      dir_ = "/sys/fs/cgroup/" + name;  // cgroup v2
    } else {
      return;
    }
    if (mkdir(dir_.c_str(), 0755) != 0) {
      dir_.clear();
      return;
    }
    std::ofstream(dir_ + "/pids.max") << max;
  }
  ~PidsCgroup() {
    if (dir_.empty()) return;
    for (int i = 0; i < 500; ++i) {
      std::string procs = ReadFile(dir_ + "/cgroup.procs");
      if (procs.empty()) break;
      std::istringstream in(procs);
      for (int pid; in >> pid;) kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rmdir(dir_.c_str());
  }
  bool ok() const { return !dir_.empty(); }
  std::string procs() const { return dir_ + "/cgroup.procs"; }

 private:
  std::string dir_;
};

// Many calls at once through the callback API (no thread per call in the test either): each on
// a VM of its own ("u0", "u1", ...), or all identical on `uuid` when one is given.
inline std::map<grpc::StatusCode, int> CallAtOnce(::control::VMCreationService::Stub& stub, int n,
                                                  std::chrono::seconds deadline,
                                                  const std::string& uuid = "",
                                                  const std::string& action = "start_vm") {
  struct Call {
    grpc::ClientContext context;
    ::control::OperationVMRequest req;
    ::control::OperationVMResponse resp;
  };
  std::vector<std::unique_ptr<Call>> calls;
  std::mutex mu;
  std::condition_variable cv;
  std::map<grpc::StatusCode, int> codes;
  int done = 0;
  for (int i = 0; i < n; ++i) {
    auto& c = calls.emplace_back(std::make_unique<Call>());
    c->context.set_deadline(std::chrono::system_clock::now() + deadline);
    c->req.set_uuid(uuid.empty() ? "u" + std::to_string(i) : uuid);
    c->req.set_action(action);
    stub.async()->OperationVM(&c->context, &c->req, &c->resp, [&](grpc::Status s) {
      std::lock_guard lock(mu);
      ++codes[s.error_code()];
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done == n; });
  return codes;
}

}  // namespace brantix::testing
