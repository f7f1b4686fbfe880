#include "pkg/grpcx/operation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "control.grpc.pb.h"
#include "gmock/gmock.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "pkg/grpcx/grpcx.h"
#include "pkg/sys/handoff.h"
#include "testing/log_capture.h"
#include "testing/program_handlers.h"
#include "testing/tempdir.h"

namespace brantix::grpcx {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Control calls through a real server, whose stand-in virsh notes when each run starts and ends
// (by VM), answers with its arguments and its pid, and for "reboot_vm" waits at the test's gate.
class OperationTest : public ::testing::Test {
 protected:
  void StartServer(ControlServer::Options options = {}) {
    testing::LogCapture::Get();
    gate_ = open(dir_.WriteFile("gate", "").c_str(), O_RDONLY | O_CLOEXEC);
    flock(gate_, LOCK_EX);
    options.host = sys::LoopbackHost();
    server_ = std::make_unique<ControlServer>(std::move(options), handlers_);
    ASSERT_TRUE(server_->Start().ok());
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                   grpc::InsecureChannelCredentials());
    stub_ = ::control::VMCreationService::NewStub(channel_);
  }
  ~OperationTest() override {
    Release();
    if (server_) server_->Stop();
  }
  void Release() {
    if (gate_ >= 0) close(gate_);
    gate_ = -1;
  }
  // Runs started so far (a line each).
  int Starts() {
    std::string log = testing::ReadFile(log_);
    int n = 0;
    for (size_t at = 0; (at = log.find("start ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // Waits (30 s at most: a first run under ThreadSanitizer on a busy machine is slow) until `n`
  // runs have started.
  bool WaitForStarts(int n) {
    for (int i = 0; i < 6000 && Starts() < n; ++i) std::this_thread::sleep_for(5ms);
    return Starts() >= n;
  }
  struct Answer {
    grpc::Status status;
    std::string message, call_id;
  };
  Answer Power(const std::string& action, const std::string& uuid, const std::string& key = "",
               std::chrono::milliseconds deadline = 30s) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + deadline);
    if (!key.empty()) c.AddMetadata("idempotency-key", key);
    ::control::OperationVMRequest req;
    req.set_uuid(uuid);
    req.set_action(action);
    ::control::OperationVMResponse resp;
    Answer a{stub_->OperationVM(&c, req, &resp), resp.message(), ""};
    // In the headers of an answer, in the trailers of a failure.
    for (const auto* md : {&c.GetServerInitialMetadata(), &c.GetServerTrailingMetadata()}) {
      auto id = md->find("brantix-call-id");
      if (id != md->end()) a.call_id = std::string(id->second.data(), id->second.size());
    }
    return a;
  }

  testing::TempDir dir_;
  const std::string log_ = dir_.Join("runs");
  const std::string program_ =
      dir_.WriteFile("virsh",
                     "#!/bin/sh\necho \"start $2 $(date +%s%N)\" >> " + log_ +
                         "\nif [ \"$1\" = reboot_vm ]; then flock -s " + dir_.Join("gate") +
                         " true; else sleep 0.01; fi\necho \"end $2 $(date +%s%N)\" >> " + log_ +
                         "\necho \"$1 $2 $$\"\n",
                     0755);
  cmd_client::ProcessRunner runner_;
  testing::ProgramHandlers handlers_{program_, runner_};
  int gate_ = -1;
  std::unique_ptr<ControlServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::control::VMCreationService::Stub> stub_;
};

// 200 calls on 5 VMs from 16 callers: the runs of one VM never overlap, those of different VMs
// do; every call is answered by its own run (each asks something different).
TEST_F(OperationTest, OneOperationPerVmAtATime) {
  StartServer();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&, t] {
      for (int i = t; i < 200; i += 16) {
        // Each request differs (the action's text), so none joins another.
        Answer a =
            Power(i % 3 == 0 ? "start_vm" : "x" + std::to_string(i), "vm" + std::to_string(i % 5));
        ok += a.status.ok();
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(ok.load(), 200);
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> runs;  // by VM
  std::map<std::string, int64_t> open;
  std::istringstream in(testing::ReadFile(log_));
  std::string what, vm;
  int64_t at;
  std::vector<std::pair<int64_t, int64_t>> all;
  while (in >> what >> vm >> at) {
    if (what == "start") {
      open[vm] = at;
    } else {
      runs[vm].push_back({open[vm], at});
      all.push_back({open[vm], at});
    }
  }
  ASSERT_EQ(runs.size(), 5u);
  for (auto& [name, list] : runs) {
    std::sort(list.begin(), list.end());
    for (size_t i = 1; i < list.size(); ++i) {
      EXPECT_LE(list[i - 1].second, list[i].first) << name << " ran twice at once";
    }
  }
  // Runs of different VMs did overlap.
  std::sort(all.begin(), all.end());
  bool overlap = false;
  for (size_t i = 1; i < all.size(); ++i) overlap |= all[i].first < all[i - 1].second;
  EXPECT_TRUE(overlap);
}

// Ten identical calls at once: one run, ten answers, each with an id of its own.
TEST_F(OperationTest, IdenticalCallsJoinOneRun) {
  StartServer();
  std::vector<std::thread> callers;
  std::vector<Answer> answers(10);
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&, i] { answers[i] = Power("reboot_vm", "u1"); });
  }
  EXPECT_TRUE(WaitForStarts(1));  // the callers are joined either way
  // All ten are in before the run is let go: one run, the others joined to it.
  for (int i = 0; i < 2000 && server_->callers() < 10; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(server_->callers(), 10);
  Release();
  for (auto& c : callers) c.join();
  std::set<std::string> ids;
  for (const Answer& a : answers) {
    EXPECT_TRUE(a.status.ok()) << a.status.error_message();
    EXPECT_EQ(a.message, answers[0].message);
    ids.insert(a.call_id);
  }
  EXPECT_EQ(Starts(), 1);
  EXPECT_EQ(ids.size(), 10u);
}

// Joined callers wait within their lane's bound like calls in line: with one place and two to
// wait in, of five calls identical to one that runs two join and three are refused at once.
TEST_F(OperationTest, JoinedCallersWaitWithinTheBound) {
  ControlServer::Options options;
  options.limits.power = {.max_running = 1, .max_queued = 2};
  StartServer(std::move(options));
  std::vector<std::thread> callers;
  std::vector<Answer> answers(6);
  callers.emplace_back([&] { answers[0] = Power("reboot_vm", "u1"); });
  ASSERT_TRUE(WaitForStarts(1));
  std::atomic<int> refused{0};
  for (int i = 1; i < 6; ++i) {
    callers.emplace_back([&, i] {
      answers[i] = Power("reboot_vm", "u1");
      refused += answers[i].status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED;
    });
  }
  for (int i = 0; i < 6000 && (refused < 3 || server_->callers() < 3); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(server_->callers(), 3);
  Release();
  for (auto& c : callers) c.join();
  int ok = 0;
  for (const Answer& a : answers) ok += a.status.ok();
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(Starts(), 1);
}

// A joined caller's own deadline holds for it: the first caller leaves at its short deadline,
// the run goes on for the one that joined without a deadline, and it gets the run's answer.
TEST_F(OperationTest, AJoinedCallerIsNotCutAtTheFirstCallersDeadline) {
  StartServer();
  std::future<Answer> first =
      std::async(std::launch::async, [&] { return Power("reboot_vm", "u1", "", 2s); });
  ASSERT_TRUE(WaitForStarts(1));
  std::future<Answer> joined = std::async(std::launch::async, [&] {
    grpc::ClientContext c;  // no deadline
    ::control::OperationVMRequest req;
    req.set_uuid("u1");
    req.set_action("reboot_vm");
    ::control::OperationVMResponse resp;
    return Answer{stub_->OperationVM(&c, req, &resp), resp.message(), ""};
  });
  for (int i = 0; i < 2000 && server_->callers() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(server_->callers(), 2) << "the second call did not join in time";
  EXPECT_EQ(first.get().status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  Release();
  Answer a = joined.get();
  EXPECT_TRUE(a.status.ok()) << a.status.error_code() << ": " << a.status.error_message();
  EXPECT_EQ(Starts(), 1);
}

// A retry with the same idempotency key gets the first answer again, nothing runs; the same key
// with another request, or a key that is too long, is refused.
TEST_F(OperationTest, AnIdempotencyKeyReplaysTheAnswer) {
  StartServer();
  Answer first = Power("start_vm", "u1", "op-1");
  ASSERT_TRUE(first.status.ok());
  Answer again = Power("start_vm", "u1", "op-1");
  EXPECT_TRUE(again.status.ok());
  EXPECT_EQ(again.message, first.message);  // the same pid: the same run
  EXPECT_NE(again.call_id, first.call_id);
  EXPECT_EQ(Starts(), 1);
  auto replayed = testing::LogCapture::Get().WithMsg("call").back();
  EXPECT_THAT(replayed, HasSubstr(R"("replayed":")" + first.call_id + "\""));

  Answer other = Power("start_vm", "u2", "op-1");
  EXPECT_EQ(other.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(other.status.error_message(), "idempotency-key op-1 was used for another request");
  Answer long_key = Power("start_vm", "u1", std::string(129, 'k'));
  EXPECT_EQ(long_key.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(Starts(), 1);
}

// A call waiting for its VM that is cancelled leaves at once, and waiting calls hold no worker:
// 300 of them wait behind one run with a handful of threads.
TEST_F(OperationTest, WaitingCallsHoldNoThreadAndLeaveAtOnce) {
  StartServer();
  std::thread busy([&] { Power("reboot_vm", "u1"); });
  ASSERT_TRUE(WaitForStarts(1));
  struct Waiting {
    grpc::ClientContext context;
    ::control::OperationVMRequest req;
    ::control::OperationVMResponse resp;
  };
  std::vector<std::unique_ptr<Waiting>> waiting;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  for (int i = 0; i < 300; ++i) {
    auto& w = waiting.emplace_back(std::make_unique<Waiting>());
    w->req.set_uuid("u1");
    w->req.set_action("x" + std::to_string(i));
    stub_->async()->OperationVM(&w->context, &w->req, &w->resp, [&](grpc::Status) {
      std::lock_guard lock(mu);
      ++done;
      cv.notify_all();
    });
  }
  // Bounded waits for what the server sees (generous: under ThreadSanitizer 300 calls take a
  // few seconds to arrive).
  for (int i = 0; i < 6000 && server_->waiting_for_vm() < 300; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_->waiting_for_vm(), 300);
  EXPECT_LE(server_->running(), 1);
  // The server sees a caller leave a moment after the caller has: wait for its count.
  auto line_is = [&](int n) {
    for (int i = 0; i < 3000 && server_->waiting_for_vm() != n; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return server_->waiting_for_vm() == n;
  };
  // One of them gives up: out of the line while the run before it still holds the VM (it runs
  // until Release), so it did not wait for its turn to leave.
  waiting[150]->context.TryCancel();
  EXPECT_TRUE(line_is(299));
  EXPECT_EQ(server_->running(), 1);
  // The rest give up too (rather than run one after another): the line empties.
  for (auto& w : waiting) w->context.TryCancel();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return done == 300; }));
  }
  EXPECT_TRUE(line_is(0));
  Release();
  busy.join();
}

// With finish_abandoned, a run whose caller gave up runs on to its end, and the retry with the
// same key gets its answer instead of starting again.
TEST_F(OperationTest, AnAbandonedRunFinishesForItsRetry) {
  ControlServer::Options options;
  options.finish_abandoned = true;
  StartServer(options);
  Answer gave_up = Power("reboot_vm", "u1", "create-1", 300ms);
  EXPECT_EQ(gave_up.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(WaitForStarts(1));
  Release();
  // Whether the run is still going (the retry joins it) or over (its answer was kept).
  Answer retry = Power("reboot_vm", "u1", "create-1");
  EXPECT_TRUE(retry.status.ok()) << retry.status.error_message();
  EXPECT_THAT(retry.message, HasSubstr("reboot_vm u1"));
  EXPECT_EQ(Starts(), 1);
}

// A key runs once, always: retries racing the end of their run join it or get its kept answer,
// never a second run; two different requests under one key sent together: one runs, the other
// is refused.
TEST_F(OperationTest, AKeyRunsOnceWhateverTheTiming) {
  StartServer();
  Release();
  constexpr int kKeys = 12;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int k = 0; k < kKeys; ++k) {
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, k, t] {
        // The first sends once; two retry at once, again and again, around the end of its run.
        for (int i = 0; i < (t == 0 ? 1 : 5); ++i) {
          Answer a = Power("start_vm", "k" + std::to_string(k), "key-" + std::to_string(k));
          if (!a.status.ok()) ++failed;
          if (t > 0) std::this_thread::sleep_for(std::chrono::milliseconds(3 * t));
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(failed.load(), 0);
  std::string runs = testing::ReadFile(log_);
  for (int k = 0; k < kKeys; ++k) {
    const std::string start = "start k" + std::to_string(k) + " ";
    size_t n = 0;
    for (size_t at = 0; (at = runs.find(start, at)) != std::string::npos; ++at) ++n;
    EXPECT_EQ(n, 1u) << "key-" << k << " ran " << n << " times";
  }

  for (int round = 0; round < 20; ++round) {
    const std::string key = "shared-" + std::to_string(round);
    std::atomic<int> ok{0}, refused{0};
    for (const char* uuid : {"a", "b"}) {
      threads.emplace_back([&, uuid] {
        Answer a = Power("shutdown_vm", std::string(uuid) + std::to_string(round), key);
        if (a.status.ok()) ++ok;
        if (a.status.error_code() == grpc::StatusCode::INVALID_ARGUMENT) ++refused;
      });
    }
    for (auto& t : threads) t.join();
    threads.clear();
    EXPECT_EQ(ok.load(), 1) << key;
    EXPECT_EQ(refused.load(), 1) << key;
  }
}

// A call whose caller left while it waited for its VM (at its deadline, or cancelled) never
// runs, with finish_abandoned on and off: only a program already running may run on.
TEST_F(OperationTest, WhatNobodyWaitsForNeverStarts) {
  for (bool finish : {false, true}) {
    SCOPED_TRACE(finish ? "finish_abandoned" : "without finish_abandoned");
    ControlServer::Options options;
    options.finish_abandoned = finish;
    StartServer(options);
    std::thread holder([&] { EXPECT_TRUE(Power("reboot_vm", "u1").status.ok()); });
    ASSERT_TRUE(WaitForStarts(Starts() + 1));
    const int before = Starts();
    // One waits past its deadline; another is cancelled by its caller while it waits.
    EXPECT_EQ(Power("start_vm", "u1", "", 300ms).status.error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
    // The server may learn of that deadline a moment after the caller: it has left the line
    // before the next call is counted in it (else the count below could be the first call's,
    // and the cancel reach a call the server has not seen yet).
    for (auto until = std::chrono::steady_clock::now() + 30s;
         server_->waiting_for_vm() > 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
    }
    ASSERT_EQ(server_->waiting_for_vm(), 0);
    grpc::ClientContext cancelled;
    ::control::OperationVMRequest req;
    req.set_uuid("u1");
    req.set_action("shutdown_vm");
    ::control::OperationVMResponse resp;
    std::promise<grpc::Status> answered;
    // gRPC's own order between the start here and the callback on its thread is one the
    // sanitizer cannot see.
    sys::HandOff(&answered);
    stub_->async()->OperationVM(&cancelled, &req, &resp, [&](grpc::Status st) {
      sys::TakeOver(&answered);
      answered.set_value(st);
    });
    for (auto until = std::chrono::steady_clock::now() + 10s;
         server_->waiting_for_vm() < 1 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
    }
    cancelled.TryCancel();
    EXPECT_EQ(answered.get_future().get().error_code(), grpc::StatusCode::CANCELLED);
    // The server may learn of a cancel later than the caller: both have left its line first.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         server_->waiting_for_vm() > 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
    }
    EXPECT_EQ(server_->waiting_for_vm(), 0);
    Release();
    holder.join();
    // A last call on the VM runs after anything still in its line.
    EXPECT_TRUE(Power("start_vm", "u1", "last").status.ok());
    EXPECT_EQ(Starts(), before + 1) << "a call nobody waited for ran";
    server_->Stop();
    server_.reset();
  }
}

}  // namespace
}  // namespace brantix::grpcx
