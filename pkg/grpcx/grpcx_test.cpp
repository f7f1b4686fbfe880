#include "pkg/grpcx/grpcx.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "control.grpc.pb.h"
#include "gmock/gmock.h"
#include "grpcpp/generic/generic_stub.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "testing/grpc_raw.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/net.h"
#include "testing/stubborn_peers.h"
#include "testing/tempdir.h"

namespace brantix::grpcx {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The stand-in virsh: "start" answers with its arguments; "reset" marks that it runs and waits
// until the test lets go of the gate file.
std::string VirshScript(const std::string& dir) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = reset ]; then echo $$ > " +
         dir + "/run.$$; flock -s " + dir +
         "/gate true; fi\n"
         "echo \"$@\"\n";
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    testing::LogCapture::Get();
    paths_.scripts_dir = dir_.Join("scripts");
    paths_.virsh = dir_.WriteFile("virsh", VirshScript(dir_.path()), 0755);
    gate_ = open(dir_.WriteFile("gate", "").c_str(), O_RDONLY | O_CLOEXEC);
    flock(gate_, LOCK_EX);
    handlers_ = std::make_unique<control::Handlers>(
        paths_, [] { return std::string("http://127.0.0.1:1/"); });
    config::Config cfg;
    port_ = testing::FreePort();
    cfg.Grpc = config::GrpcSection{.Host = "127.0.0.1", .Port = port_};
    stop_ = *Init(cfg, *handlers_);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
    EXPECT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + 10s));
    stub_ = ::control::VMCreationService::NewStub(channel_);
  }
  ~ServerTest() override {
    Release();
    if (stop_) stop_();
  }
  void Release() {
    if (gate_ >= 0) close(gate_);
    gate_ = -1;
  }
  int Running() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      n += e.path().filename().string().rfind("run.", 0) == 0;
    }
    return n;
  }
  ::control::OperationVMRequest Op(const std::string& action) {
    ::control::OperationVMRequest req;
    req.set_uuid("u1");
    req.set_action(action);
    return req;
  }

  testing::TempDir dir_;
  config::HostPaths paths_;
  std::unique_ptr<control::Handlers> handlers_;
  int port_ = 0;
  int gate_ = -1;
  StopFunc stop_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::control::VMCreationService::Stub> stub_;
};

TEST_F(ServerTest, MethodsAnswerAsTheHandlersDo) {
  grpc::ClientContext c1;
  ::control::OperationVMResponse op;
  ASSERT_TRUE(stub_->OperationVM(&c1, Op("start_vm"), &op).ok());
  EXPECT_EQ(op.message(), "start u1\n");

  grpc::ClientContext c2;
  ASSERT_TRUE(stub_->OperationVM(&c2, Op("Start_vm"), &op).ok());
  EXPECT_EQ(op.message(), "invalid action");

  grpc::ClientContext c3;
  ::control::InitVMRequest init;
  init.set_ip("1.2.3.4");
  ::control::InitVMResponse init_resp;
  grpc::Status s = stub_->InitVM(&c3, init, &init_resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s.error_message(), "method InitVM not implemented");

  grpc::ClientContext c4;
  ::control::CreateVMRequest create;
  create.set_script_name("a/b");
  ::control::CreateVMResponse create_resp;
  s = stub_->CreateVM(&c4, create, &create_resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(s.error_message(), HasSubstr("not a plain file name"));

  grpc::ClientContext c5;
  ::control::DeleteVMRequest del;
  del.set_script_name("missing.sh");
  ::control::DeleteVMResponse del_resp;
  s = stub_->DeleteVM(&c5, del, &del_resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(s.error_message(), HasSubstr("failed to download script: failed to download script "
                                           "from http://127.0.0.1:1/missing.sh"));
}

// A caller's long script name comes back cut short in the error, so that the answer fits any
// client's metadata limit (8 KiB by default) and the caller sees the error, not
// RESOURCE_EXHAUSTED.
TEST_F(ServerTest, LongNamesAreCutShortInErrors) {
  for (const std::string& name : {"a/" + std::string(10000, 'x'), std::string(10000, 'b')}) {
    grpc::ClientContext c;
    ::control::DeleteVMRequest req;
    req.set_script_name(name);
    ::control::DeleteVMResponse resp;
    grpc::Status s = stub_->DeleteVM(&c, req, &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN) << s.error_message();
    EXPECT_LT(s.error_message().size(), 2000u)
        << s.error_message().substr(0, 300) << " ... " << s.error_message().substr(3800);
    EXPECT_THAT(s.error_message(), HasSubstr("... (100"));
  }
}

TEST_F(ServerTest, PlatformAnswersForUnknownMethodsAndBadPayloads) {
  auto call = [&](const std::string& method, const std::string& payload) {
    return testing::RawUnaryCall(channel_, method, payload);
  };
  struct Case {
    std::string method, payload;
    grpc::StatusCode code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"/control.VMCreationService/Nope", "", grpc::StatusCode::UNIMPLEMENTED,
            "unknown method Nope for service control.VMCreationService"},
           {"/control.Other/CreateVM", "", grpc::StatusCode::UNIMPLEMENTED,
            "unknown service control.Other"},
           {"/grpc.health.v1.Health/Nope", "", grpc::StatusCode::UNIMPLEMENTED,
            "unknown method Nope for service grpc.health.v1.Health"},
           {"/control.VMCreationService/OperationVM", std::string("\x0a\xff\xff", 3),
            grpc::StatusCode::INTERNAL,
            "grpc: error unmarshalling request: cannot parse invalid wire-format data"},
           {"/control.VMCreationService/InitVM", std::string("\x0a\xff\xff", 3),
            grpc::StatusCode::INTERNAL,
            "grpc: error unmarshalling request: cannot parse invalid wire-format data"},
           {"/control.VMCreationService/InitVM", "", grpc::StatusCode::UNIMPLEMENTED,
            "method InitVM not implemented"},
           // An empty message: all fields empty, so "invalid action".
           {"/control.VMCreationService/OperationVM", "", grpc::StatusCode::OK, ""},
       }) {
    grpc::Status s = call(c.method, c.payload);
    EXPECT_EQ(s.error_code(), c.code) << c.method;
    EXPECT_EQ(s.error_message(), c.message) << c.method;
  }
  // A string field that is not UTF-8 does not decode; protobuf's reason is the error's text.
  grpc::Status utf8 =
      call("/control.VMCreationService/OperationVM", std::string("\x0a\x02\xff\xfe", 4));
  EXPECT_EQ(utf8.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(utf8.error_message(),
              ::testing::StartsWith("grpc: error unmarshalling request: String field "
                                    "'control.OperationVMRequest.uuid' contains invalid UTF-8"));
}

TEST_F(ServerTest, ThePeersDeadlineAndCancellationStopTheProgram) {
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + 500ms);
  ::control::OperationVMResponse resp;
  grpc::Status s = stub_->OperationVM(&c, Op("reboot_vm"), &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  grpc::ClientContext cancel_me;
  std::thread canceller([&] {
    for (int i = 0; i < 500 && Running() < 2; ++i) std::this_thread::sleep_for(10ms);
    cancel_me.TryCancel();
  });
  s = stub_->OperationVM(&cancel_me, Op("reboot_vm"), &resp);
  canceller.join();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::CANCELLED);
  // Both runs were killed: the server logs their ends within about a poll interval.
  for (int i = 0;
       i < 300 && testing::LogCapture::Get().WithMsg("exec command fail").size() +
                          testing::LogCapture::Get().WithMsg("exec command timeout").size() <
                      2;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(testing::LogCapture::Get().WithMsg("exec command timeout").size(), 1u);
  auto fail = testing::LogCapture::Get().WithMsg("exec command fail");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_THAT(fail[0], HasSubstr("signal: killed"));
  testing::LogCapture::Get().Clear();
}

TEST_F(ServerTest, TwoHundredSlowCallsRunAtOnce) {
  constexpr int kCalls = 200;
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&] {
      grpc::ClientContext c;
      ::control::OperationVMResponse resp;
      ok += stub_->OperationVM(&c, Op("reboot_vm"), &resp).ok();
    });
  }
  // Every call's program is running before any is let go.
  for (int i = 0; i < 3000 && Running() < kCalls; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Running(), kCalls);
  Release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), kCalls);
}

TEST_F(ServerTest, StopWaitsForTheCallInProgress) {
  std::atomic<bool> answered{false};
  grpc::Status status;
  std::thread caller([&] {
    grpc::ClientContext c;
    ::control::OperationVMResponse resp;
    status = stub_->OperationVM(&c, Op("reboot_vm"), &resp);
    answered = true;
  });
  for (int i = 0; i < 500 && Running() < 1; ++i) std::this_thread::sleep_for(10ms);
  std::thread stopper([this] {
    stop_();
    stop_ = nullptr;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(answered.load());
  Release();
  stopper.join();
  EXPECT_TRUE(answered.load());  // answered before the stop returned
  caller.join();
  EXPECT_TRUE(status.ok());
}

// What the observer hears of a call: its method, its code, and the time its handler took.
TEST(Observed, ACallReportsItsMethodCodeAndTime) {
  struct Recorder : obs::Observer {
    void ControlCall(std::string_view method, std::string_view code, double seconds) override {
      std::lock_guard lock(mu);
      calls.push_back(std::string(method) + " " + std::string(code));
      last_seconds = seconds;
    }
    std::mutex mu;
    std::vector<std::string> calls;
    double last_seconds = 0;
  } recorder;
  testing::TempDir dir;
  config::HostPaths paths;
  paths.scripts_dir = dir.Join("scripts");
  paths.virsh = dir.WriteFile("virsh", "#!/bin/sh\nsleep 0.3\necho \"$@\"\n", 0755);
  control::Handlers handlers(paths, [] { return std::string("http://127.0.0.1:1/"); });
  int port = testing::FreePort();
  ControlServer server({.Host = "127.0.0.1", .Port = port}, handlers, ctx::Background(), recorder);
  ASSERT_TRUE(server.Start().ok());
  auto stub = ::control::VMCreationService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext c;
  ::control::OperationVMRequest req;
  req.set_uuid("u1");
  req.set_action("start_vm");
  ::control::OperationVMResponse resp;
  ASSERT_TRUE(stub->OperationVM(&c, req, &resp).ok());
  server.Stop();
  std::lock_guard lock(recorder.mu);
  EXPECT_THAT(recorder.calls, ::testing::ElementsAre("OperationVM OK"));
  EXPECT_GE(recorder.last_seconds, 0.25);  // the program's run is inside the call's time
}

// A call that must replace a script while another call runs it waits for that run to end; when
// its caller gives up meanwhile, it ends at once (its worker free again) and the run goes on.
TEST(Cancelled, ACallWaitingToReplaceARunningScriptLetsGoAtItsCallersCancel) {
  struct Recorder : obs::Observer {
    void ControlCall(std::string_view method, std::string_view code, double) override {
      std::lock_guard lock(mu);
      calls.push_back(std::string(method) + " " + std::string(code));
      cv.notify_all();
    }
    bool WaitFor(size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 10s, [&] { return calls.size() >= n; });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;
  } recorder;
  testing::TempDir dir;
  int gate = open(dir.WriteFile("gate", "").c_str(), O_RDONLY | O_CLOEXEC);
  flock(gate, LOCK_EX);
  const std::string v1 = "#!/bin/sh\ntouch " + dir.Join("v1.runs") + "\nflock -s " +
                         dir.Join("gate") + " true\necho v1\n";
  const std::string v2 = "#!/bin/sh\necho v2\n";
  dir.WriteFile("scripts/s.sh", v1, 0755);
  testing::HttpServer http;
  http.Set("/s/s.sh", {.body = v2});
  config::HostPaths paths;
  paths.scripts_dir = dir.Join("scripts");
  control::Handlers handlers(
      paths, [&] { return http.Base() + "/s/"; }, control::kCommandTimeout, recorder);
  int port = testing::FreePort();
  ControlServer server({.Host = "127.0.0.1", .Port = port}, handlers, ctx::Background(), recorder);
  ASSERT_TRUE(server.Start().ok());
  auto stub = ::control::VMCreationService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  auto create = [&](grpc::ClientContext* c, const std::string& md5) {
    ::control::CreateVMRequest req;
    req.set_script_name("s.sh");
    req.set_script_md5(md5);
    ::control::CreateVMResponse resp;
    grpc::Status s = stub->CreateVM(c, req, &resp);
    return s.ok() ? resp.message() : "code " + std::to_string(s.error_code());
  };

  grpc::ClientContext running_call, replacing_call;  // no deadlines
  std::future<std::string> running, replacing;
  auto open_gate = [&gate] {
    if (gate >= 0) close(std::exchange(gate, -1));
  };
  absl::Cleanup on_failure = open_gate;  // a failed check below must not leave the calls waiting
  running =
      std::async(std::launch::async, [&] { return create(&running_call, testing::Md5Hex(v1)); });
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir.Join("v1.runs")); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(dir.Join("v1.runs")));

  replacing =
      std::async(std::launch::async, [&] { return create(&replacing_call, testing::Md5Hex(v2)); });
  for (int i = 0; i < 1000 && handlers.store().WaitingToReplace("s.sh") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(handlers.store().WaitingToReplace("s.sh"), 1);
  replacing_call.TryCancel();
  EXPECT_EQ(replacing.get(), "code 1");  // CANCELLED
  // The server has let go of it while the running script still waits at the gate.
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(handlers.store().WaitingToReplace("s.sh"), 0);
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);

  open_gate();
  EXPECT_EQ(running.get(), "v1\n");
  ASSERT_TRUE(recorder.WaitFor(2));
  server.Stop();
  EXPECT_THAT(recorder.calls, ::testing::ElementsAre("CreateVM CANCELLED", "CreateVM OK"));
  EXPECT_EQ(testing::ReadFile(dir.Join("scripts/s.sh")), v1);
}

// A graceful stop waits for the calls that work, not for peers that never take their answer:
// once every handler has returned, what cannot be delivered is cancelled after a grace.
TEST(Stop, AnswersThatCannotBeDeliveredAreCancelledAfterAGrace) {
  testing::TempDir dir;
  config::HostPaths paths;
  paths.scripts_dir = dir.Join("scripts");
  paths.virsh = dir.WriteFile("virsh", "#!/bin/sh\necho \"$@\"\n", 0755);
  control::Handlers handlers(paths, [] { return std::string("http://127.0.0.1:1/"); });
  int port = testing::FreePort();
  ServerLimits limits;
  limits.undelivered_grace = 200ms;
  ControlServer server({.Host = "127.0.0.1", .Port = port}, handlers, ctx::Background(),
                       obs::NoObserver(), limits);
  ASSERT_TRUE(server.Start().ok());
  testing::StubbornPeers watchers(port, 5, "/grpc.health.v1.Health/Watch", "");
  testing::StubbornPeers callers(port, 5, "/control.VMCreationService/OperationVM",
                                 std::string("\x0a\x02u1\x12\x08start_vm", 14));
  for (int i = 0; i < 500 && server.watchers() < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.watchers(), 5);
  auto start = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(server.watchers(), 0);
}

TEST(Listen, AddressesThatCannotBeListenedOn) {
  int port = 0;
  int fd = testing::ListenLoopback(&port);
  ASSERT_GE(fd, 0);
  std::string taken = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(CheckListen(taken).message(), "bind: address already in use");
  close(fd);
  EXPECT_EQ(CheckListen("::1:8080").message(), "address ::1:8080: too many colons in address");
  EXPECT_EQ(CheckListen("192.0.2.1:8080").message(), "bind: cannot assign requested address");
  EXPECT_TRUE(CheckListen("[::1]:0").ok() ||
              CheckListen("[::1]:0").message() == "bind: cannot assign requested address");
  EXPECT_TRUE(CheckListen(":0").ok());
  EXPECT_EQ(ListenAddress({.Host = "", .Port = 8080}), ":8080");
  EXPECT_EQ(ListenAddress({.Host = "::1", .Port = 80}), "::1:80");
}

TEST(Status, HandlerErrorsMapToCodes) {
  EXPECT_EQ(ToGrpcStatus(ctx::DeadlineExceeded()).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(ToGrpcStatus(ctx::DeadlineExceeded()).error_message(), "context deadline exceeded");
  EXPECT_EQ(ToGrpcStatus(ctx::Canceled()).error_code(), grpc::StatusCode::CANCELLED);
  absl::Status wrapped(absl::StatusCode::kDeadlineExceeded,
                       "failed to x: context deadline exceeded");
  EXPECT_EQ(ToGrpcStatus(wrapped).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  grpc::Status other = ToGrpcStatus(absl::NotFoundError("exit status 3"));
  EXPECT_EQ(other.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(other.error_message(), "exit status 3");
}

}  // namespace
}  // namespace brantix::grpcx
