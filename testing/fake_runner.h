#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/cmd_client/cmd_client.h"

namespace brantix::testing {

// A runner that starts nothing: each run is recorded and answered by `answer` (by default an
// empty success), for tests where a process would add nothing but time.
class FakeRunner final : public cmd_client::Runner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::chrono::steady_clock::duration timeout;
    std::string kind;
  };
  std::function<cmd_client::Output(const Call&)> answer = [](const Call&) {
    return cmd_client::Output{};
  };

  cmd_client::Output Run(const ctx::CtxPtr&, std::chrono::steady_clock::duration timeout,
                         const std::string& program, const std::vector<std::string>& args,
                         std::string_view kind) override {
    Call call{program, args, timeout, std::string(kind)};
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    return answer(call);
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace brantix::testing
