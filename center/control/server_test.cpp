// The VM operations served over gRPC: the control server with the agent's handlers.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "center/control/control.h"
#include "control.grpc.pb.h"
#include "gmock/gmock.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "pkg/grpcx/grpcx.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace brantix::control {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The control server with the agent's handlers: virsh answers with its arguments.
class Served : public ::testing::Test {
 protected:
  Served() {
    testing::LogCapture::Get();
    server_ = std::make_unique<grpcx::ControlServer>(
        grpcx::ControlServer::Options{.host = sys::LoopbackHost()}, handlers_);
    EXPECT_TRUE(server_->Start().ok());
    stub_ = ::control::VMCreationService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials()));
  }
  // Stops the serving while handlers_, runner_ and dir_ still exist; the members are destroyed
  // only after this body has run.
  ~Served() override { server_->Stop(); }
  ::control::OperationVMRequest Op(const std::string& action) {
    ::control::OperationVMRequest req;
    req.set_uuid("u1");
    req.set_action(action);
    return req;
  }

  // The members are built in this order and the order matters: paths_ writes the fake virsh into
  // dir_, and handlers_ is built from paths_ and runner_.
  testing::TempDir dir_;
  // The fake virsh prints its arguments, so the answer shows which command line the handlers
  // built: start_vm for u1 gives "start u1" and a newline. Mode 0755 lets it be executed.
  const Paths paths_{.scripts_dir = dir_.Join("scripts"),
                     .virsh = dir_.WriteFile("virsh", "#!/bin/sh\necho \"$@\"\n", 0755)};
  cmd_client::ProcessRunner runner_;
  // Nothing is meant to answer at this base address, so a script that has to be fetched fails at
  // the download.
  Handlers handlers_{paths_, [] { return std::string("http://127.0.0.1:1/"); }, runner_};
  std::unique_ptr<grpcx::ControlServer> server_;
  std::unique_ptr<::control::VMCreationService::Stub> stub_;
};

TEST_F(Served, MethodsAnswerAsTheHandlersDo) {
  grpc::ClientContext c1;
  ::control::OperationVMResponse op;
  ASSERT_TRUE(stub_->OperationVM(&c1, Op("start_vm"), &op).ok());
  EXPECT_EQ(op.message(), "start u1\n");

  grpc::ClientContext c2;
  // Actions are matched with case. An unknown one is told in the message of an OK response, so the
  // status alone does not show the refusal.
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

  // A digest that cannot be read is a bad argument, refused before any download.
  grpc::ClientContext c6;
  // The request still names missing.sh, so had the download come first the code would be UNKNOWN
  // as above. The text after the braces, abc, is the 3 digits the message counts.
  del.set_script_md5("{SHA-256}abc");
  s = stub_->DeleteVM(&c6, del, &del_resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message(),
            "script digest \"{SHA-256}abc\": SHA-256 takes 64 hexadecimal digits, got 3");
}

// A caller's long script name comes back cut short in the error, so that the answer fits any
// client's metadata limit (8 KiB by default) and the caller sees the error, not
// RESOURCE_EXHAUSTED.
TEST_F(Served, LongNamesAreCutShortInErrors) {
  // The first name has a slash and 10002 characters, the second is plain and has 10000. Both
  // lengths start with 100, so one match below fits either.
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
  Paths paths;
  paths.scripts_dir = dir.Join("scripts");
  paths.virsh = dir.WriteFile("virsh", "#!/bin/sh\nsleep 0.3\necho \"$@\"\n", 0755);
  cmd_client::ProcessRunner runner;
  Handlers handlers(
      paths, [] { return std::string("http://127.0.0.1:1/"); }, runner);
  grpcx::ControlServer server({.host = sys::LoopbackHost()}, handlers, ctx::Background(), recorder);
  ASSERT_TRUE(server.Start().ok());
  auto stub = ::control::VMCreationService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext c;
  ::control::OperationVMRequest req;
  req.set_uuid("u1");
  req.set_action("start_vm");
  ::control::OperationVMResponse resp;
  ASSERT_TRUE(stub->OperationVM(&c, req, &resp).ok());
  // The client can have its answer before the observer has been told of the call, so the server is
  // stopped before the record is read.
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
  // The test holds an exclusive flock on the gate file, and the script's shared one has to wait
  // for it. The lock belongs to the open file, not to the process, so a child that inherited the
  // descriptor would keep it after the test's close; O_CLOEXEC prevents that once the child execs.
  int gate = open(dir.WriteFile("gate", "").c_str(), O_RDONLY | O_CLOEXEC);
  flock(gate, LOCK_EX);
  // The script leaves v1.runs before it waits at the gate, which tells the test that the run has
  // really begun.
  const std::string v1 = "#!/bin/sh\ntouch " + dir.Join("v1.runs") + "\nflock -s " +
                         dir.Join("gate") + " true\necho v1\n";
  const std::string v2 = "#!/bin/sh\necho v2\n";
  // The folder holds v1 and the download server offers v2, so a call with v1's digest can run what
  // is there, while one with v2's digest has to replace the file.
  dir.WriteFile("scripts/s.sh", v1, 0755);
  testing::HttpServer http;
  http.Set("/s/s.sh", {.body = v2});
  Paths paths;
  paths.scripts_dir = dir.Join("scripts");
  cmd_client::ProcessRunner runner;
  Handlers handlers(
      paths, [&] { return http.Base() + "/s/"; }, runner, kCommandTimeout, recorder);
  grpcx::ControlServer server({.host = sys::LoopbackHost()}, handlers, ctx::Background(), recorder);
  ASSERT_TRUE(server.Start().ok());
  auto stub = ::control::VMCreationService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials()));
  auto create = [&](grpc::ClientContext* c, const std::string& md5) {
    ::control::CreateVMRequest req;
    req.set_script_name("s.sh");
    req.set_script_md5(md5);
    ::control::CreateVMResponse resp;
    grpc::Status s = stub->CreateVM(c, req, &resp);
    return s.ok() ? resp.message() : "code " + std::to_string(s.error_code());
  };

  // The order of these locals matters on an early return. They go in reverse: on_failure opens the
  // gate, then the futures' destructors wait for their calls (as those from std::async do), and
  // only then do the contexts that the calls use go away.
  grpc::ClientContext running_call, replacing_call;  // no deadlines
  std::future<std::string> running, replacing;
  // Closing the descriptor drops the lock. The exchange leaves -1 behind, so the cleanup at the
  // end of the test does not close it again after the explicit call.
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
  // The cancel must hit a call that is already queued for the script, so the test polls for that,
  // up to 1000 times 10 ms, about 10 s.
  for (int i = 0; i < 1000 && handlers.store().WaitingToReplace("s.sh") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(handlers.store().WaitingToReplace("s.sh"), 1);
  replacing_call.TryCancel();
  EXPECT_EQ(replacing.get(), "code 1");  // CANCELLED
  // The server lets go of it while the running script still waits at the gate.
  ASSERT_TRUE(recorder.WaitFor(1));
  for (int i = 0; i < 1000 && handlers.store().WaitingToReplace("s.sh") > 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(handlers.store().WaitingToReplace("s.sh"), 0);
  // A zero wait that times out shows the first call still unfinished, so the cancelled one did not
  // end because the script became free.
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);

  open_gate();
  EXPECT_EQ(running.get(), "v1\n");
  ASSERT_TRUE(recorder.WaitFor(2));
  server.Stop();
  // The cancelled call is reported first though it started second, and v1 still in the folder
  // shows that it replaced nothing.
  EXPECT_THAT(recorder.calls, ::testing::ElementsAre("CreateVM CANCELLED", "CreateVM OK"));
  EXPECT_EQ(testing::ReadFile(dir.Join("scripts/s.sh")), v1);
}

}  // namespace
}  // namespace brantix::control
