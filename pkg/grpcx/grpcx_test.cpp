#include "pkg/grpcx/grpcx.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agent.grpc.pb.h"
#include "control.grpc.pb.h"
#include "gmock/gmock.h"
#include "google/protobuf/descriptor.pb.h"
#include "grpcpp/generic/generic_stub.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "reflection.grpc.pb.h"
#include "testing/grpc_raw.h"
#include "testing/log_capture.h"
#include "testing/net.h"
#include "testing/program_handlers.h"
#include "testing/stubborn_peers.h"
#include "testing/tempdir.h"

namespace brantix::grpcx {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The program the server's test handlers run for OperationVM, with the action and the uuid:
// "reboot_vm" marks that it runs and waits until the test lets go of the gate file; every
// action answers with the arguments.
std::string VirshScript(const std::string& dir) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = reboot_vm ]; then echo $$ > " +
         dir + "/run.$$; flock -s " + dir +
         "/gate true; fi\n"
         "echo \"$@\"\n";
}

// Counts what a run of a program came to, by outcome.
struct Runs : obs::Observer {
  void ProgramEnded(std::string_view, std::string_view outcome) override {
    std::lock_guard lock(mu);
    ++ended[std::string(outcome)];
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] {
      size_t total = 0;
      for (const auto& [o, k] : ended) total += k;
      return total >= n;
    });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> ended;
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    testing::LogCapture::Get();
    gate_ = open(dir_.WriteFile("gate", "").c_str(), O_RDONLY | O_CLOEXEC);
    flock(gate_, LOCK_EX);
    server_ = std::make_unique<ControlServer>(ControlServer::Options{.host = sys::LoopbackHost()},
                                              handlers_);
    EXPECT_TRUE(server_->Start().ok());
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                   grpc::InsecureChannelCredentials());
    EXPECT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + 10s));
    stub_ = ::control::VMCreationService::NewStub(channel_);
  }
  ~ServerTest() override {
    Release();
    server_->Stop();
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
  static ::control::OperationVMRequest Op(const std::string& action,
                                          const std::string& uuid = "u1") {
    ::control::OperationVMRequest req;
    req.set_uuid(uuid);
    req.set_action(action);
    return req;
  }

  testing::TempDir dir_;
  const std::string program_ = dir_.WriteFile("virsh", VirshScript(dir_.path()), 0755);
  Runs runs_;
  cmd_client::ProcessRunner runner_{runs_};
  testing::ProgramHandlers handlers_{program_, runner_};
  int gate_ = -1;
  std::unique_ptr<ControlServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::control::VMCreationService::Stub> stub_;
};

TEST_F(ServerTest, PlatformAnswersForUnknownMethodsAndBadPayloads) {
  auto call = [&](const std::string& method, const std::string& payload) {
    return testing::RawUnaryCall(channel_, method, payload);
  };
  struct Case {
    std::string method, payload;
    grpc::StatusCode code;
    std::string message;
  };
  testing::LogCapture::Get().Clear();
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
           // An empty message: all fields empty, handed to the handler as such.
           {"/control.VMCreationService/OperationVM", "", grpc::StatusCode::OK, ""},
       }) {
    grpc::Status s = call(c.method, c.payload);
    EXPECT_EQ(s.error_code(), c.code) << c.method;
    EXPECT_EQ(s.error_message(), c.message) << c.method;
  }
  // A method nobody serves leaves its entry too.
  std::string entries;
  for (const std::string& line : testing::LogCapture::Get().WithMsg("call")) entries += line;
  EXPECT_THAT(entries, HasSubstr(R"("method":"/control.Other/CreateVM","code":"UNIMPLEMENTED")"));
  // A string field that is not UTF-8 does not decode; protobuf's reason is the error's text.
  grpc::Status utf8 =
      call("/control.VMCreationService/OperationVM", std::string("\x0a\x02\xff\xfe", 4));
  EXPECT_EQ(utf8.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(utf8.error_message(),
              ::testing::StartsWith("grpc: error unmarshalling request: String field "
                                    "'control.OperationVMRequest.uuid' contains invalid UTF-8"));
}

// Reflection describes the services from the descriptors the agent carries.
TEST_F(ServerTest, ReflectionNamesTheServicesAndTheirFiles) {
  using grpc::reflection::v1alpha::ServerReflectionRequest;
  using grpc::reflection::v1alpha::ServerReflectionResponse;
  auto stub = grpc::reflection::v1alpha::ServerReflection::NewStub(channel_);
  grpc::ClientContext c;
  auto stream = stub->ServerReflectionInfo(&c);
  auto ask = [&](const ServerReflectionRequest& req) {
    ServerReflectionResponse resp;
    EXPECT_TRUE(stream->Write(req));
    EXPECT_TRUE(stream->Read(&resp));
    return resp;
  };
  ServerReflectionRequest req;
  req.set_list_services("");
  std::set<std::string> names;
  ServerReflectionResponse listed = ask(req);
  for (const auto& s : listed.list_services_response().service()) names.insert(s.name());
  EXPECT_EQ(names, (std::set<std::string>{"control.VMCreationService", "grpc.health.v1.Health",
                                          "grpc.reflection.v1alpha.ServerReflection"}));
  req.set_file_containing_symbol("control.VMCreationService");
  ServerReflectionResponse file = ask(req);
  ASSERT_EQ(file.file_descriptor_response().file_descriptor_proto_size(), 1);
  google::protobuf::FileDescriptorProto proto;
  ASSERT_TRUE(proto.ParseFromString(file.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(proto.package(), "control");
  EXPECT_EQ(proto.service(0).method_size(), 6);
  req.set_file_containing_symbol("control.NoSuchThing");
  ServerReflectionResponse missing = ask(req);
  EXPECT_EQ(missing.error_response().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.original_request().file_containing_symbol(), "control.NoSuchThing");
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

// A call's entries share its id, and one entry ends every call: what it was about, how it ended,
// how long it took and who called.
TEST_F(ServerTest, EveryCallEndsWithOneEntryAndItsEntriesShareAnId) {
  testing::LogCapture& log = testing::LogCapture::Get();
  log.Clear();
  grpc::ClientContext c;
  ::control::OperationVMResponse resp;
  ASSERT_TRUE(stub_->OperationVM(&c, Op("start_vm"), &resp).ok());
  ASSERT_TRUE(
      testing::RawUnaryCall(channel_, "/control.VMCreationService/InitVM", "").error_code() ==
      grpc::StatusCode::UNIMPLEMENTED);

  auto id_of = [](const std::string& line) {
    size_t at = line.find(R"("call":")") + 8;
    return line.substr(at, line.find('"', at) - at);
  };
  std::vector<std::string> ends = log.WithMsg("call");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_THAT(ends[0], ::testing::ContainsRegex(
                           R"("call":"[0-9a-f]{8}-[0-9]+","method":"OperationVM","uuid":"u1",)"
                           R"("action":"start_vm","code":"OK","duration":"[0-9.]+[mun]?s",)"
                           R"("peer":"ipv4:127\.0\.0\.1:[0-9]+"\})"));
  EXPECT_THAT(ends[1],
              ::testing::ContainsRegex(
                  R"("method":"InitVM","code":"UNIMPLEMENTED","duration":"[0-9.]+[mun]?s",)"));
  std::string id = id_of(ends[0]);
  EXPECT_NE(id, id_of(ends[1]));
  // The program's entries carry the call's id.
  std::vector<std::string> ran = log.WithMsg("exec command");
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_THAT(ran[0], HasSubstr(R"(,"call":")" + id + R"("})"));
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
  s = stub_->OperationVM(&cancel_me, Op("reboot_vm", "u2"), &resp);
  canceller.join();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::CANCELLED);
  // Both runs were killed: one at its deadline, one at its caller's cancel. (The caller's own
  // deadline reaches the server as a cancel as well, a transit time before the server's copy of
  // it passes: on a slow machine, past the 50 ms the server allows for that, the first run is
  // told cancelled too.)
  ASSERT_TRUE(runs_.WaitFor(2));
  std::lock_guard lock(runs_.mu);
  EXPECT_GE(runs_.ended["cancelled"], 1);
  EXPECT_EQ(runs_.ended["deadline"] + runs_.ended["cancelled"], 2);
}

TEST_F(ServerTest, TwoHundredSlowCallsRunAtOnce) {
  constexpr int kCalls = 200;
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      grpc::ClientContext c;
      ::control::OperationVMResponse resp;
      ok += stub_->OperationVM(&c, Op("reboot_vm", "vm" + std::to_string(i)), &resp).ok();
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
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server_->Stop();
    stopped = true;
  });
  // Nothing ends while the handler runs: neither the stop nor the call. (A broken stop shows
  // here on most runs; a slow machine can only hide it, never fail a good one.)
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(answered.load());
  EXPECT_FALSE(stopped.load());
  Release();
  stopper.join();
  caller.join();
  // The stop waited for the call, so its answer went out: the caller has it, not a cancel. When
  // the caller's thread reads it is its own business.
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(answered.load());
}

// A graceful stop waits for the calls that work, not for peers that never take their answer:
// once every handler has returned, what cannot be delivered is cancelled after a grace.
TEST(Stop, AnswersThatCannotBeDeliveredAreCancelledAfterAGrace) {
  testing::TempDir dir;
  cmd_client::ProcessRunner runner;
  testing::ProgramHandlers handlers(dir.WriteFile("virsh", "#!/bin/sh\necho \"$@\"\n", 0755),
                                    runner);
  ServerLimits limits;
  limits.undelivered_grace = 200ms;
  ControlServer server({.host = sys::LoopbackHost(), .limits = limits}, handlers);
  ASSERT_TRUE(server.Start().ok());
  int port = server.port();
  testing::StubbornPeers watchers(port, 5, "/grpc.health.v1.Health/Watch", "");
  testing::StubbornPeers callers(port, 5, "/control.VMCreationService/OperationVM",
                                 std::string("\x0a\x02u1\x12\x08start_vm", 14));
  for (int i = 0; i < 500 && server.watchers() < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.watchers(), 5);
  auto start = std::chrono::steady_clock::now();
  server.Stop();
  // The peers would hold it for ever: it ends (a bound far above the grace, for slow builds;
  // under ThreadSanitizer, which stalls every thread while it writes each of the thousands of
  // reports it makes about gRPC's uninstrumented internals, far above again).
#if defined(__SANITIZE_THREAD__)
  constexpr auto kBound = 300s;
#else
  constexpr auto kBound = 20s;
#endif
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
  EXPECT_EQ(server.watchers(), 0);
}

// Peers that ask for the status and never take the answer hold at most the bound of answers in
// flight: past it a Status call is refused at once, and the room comes back when they go.
TEST(StatusAnswers, PeersThatNeverReadHoldAtMostTheBound) {
  testing::TempDir dir;
  cmd_client::ProcessRunner runner;
  testing::ProgramHandlers handlers(dir.WriteFile("virsh", "#!/bin/sh\necho ok\n", 0755), runner);
  const std::string report(100 << 10, 'r');  // past what a stream may send unasked (64 KiB)
  ControlServer server(
      {.host = sys::LoopbackHost(),
       .status =
           [&](const brantix::v1::StatusRequest& req, brantix::v1::StatusResponse* out) {
             if (req.last_report()) out->mutable_last_report()->set_report(report);
           }},
      handlers);
  ASSERT_TRUE(server.Start().ok());
  int port = server.port();
  auto agent = brantix::v1::Agent::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  auto ask = [&] {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    brantix::v1::StatusResponse s;
    return agent->Status(&c, {}, &s);
  };
  ASSERT_TRUE(ask().ok());
  grpc::Status refused;
  {
    // Asking for the report (field 1, true): more answers than the bound takes.
    testing::StubbornPeers stubborn(port, kMaxStatusAnswers + 8, "/brantix.v1.Agent/Status",
                                    std::string("\x08\x01", 2));
    for (int i = 0; i < 2000; ++i) {
      refused = ask();
      if (!refused.ok()) break;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refused.error_message(), kTooManyStatusAnswers);
  }
  grpc::Status again = refused;
  for (int i = 0; i < 2000 && !again.ok(); ++i) {
    std::this_thread::sleep_for(5ms);
    again = ask();
  }
  EXPECT_TRUE(again.ok()) << again.error_message();
  server.Stop();
}

// The watchdog asks whether the server answers until the very end of the stop: asking while
// the server shuts down gets "no" and nothing worse.
TEST(Stop, ResponsiveChecksDuringTheStop) {
  testing::TempDir dir;
  cmd_client::ProcessRunner runner;
  testing::ProgramHandlers handlers(dir.WriteFile("virsh", "#!/bin/sh\necho \"$@\"\n", 0755),
                                    runner);
  for (int round = 0; round < 10; ++round) {
    ControlServer server({.host = sys::LoopbackHost()}, handlers);
    ASSERT_TRUE(server.Start().ok());
    ASSERT_TRUE(server.Responsive(5s));
    std::atomic<bool> stopped{false};
    std::atomic<int> checks{0};
    std::vector<std::thread> probes;
    for (int t = 0; t < 4; ++t) {
      probes.emplace_back([&] {
        while (!stopped) {
          server.Responsive(1s);
          ++checks;
        }
      });
    }
    while (checks < 8) std::this_thread::yield();
    server.Stop();
    EXPECT_FALSE(server.Responsive(1s));
    stopped = true;
    for (auto& p : probes) p.join();
  }
}

TEST(Listen, AddressesThatCannotBeListenedOn) {
  int port = 0;
  int fd = testing::ListenLoopback(&port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(CheckListen(sys::LoopbackHost(), port).message(), "bind: address already in use");
  close(fd);
  auto host = [](const char* text) { return sys::ParseHost(text).value(); };
  EXPECT_EQ(CheckListen(host("192.0.2.1")).message(), "bind: cannot assign requested address");
  EXPECT_TRUE(CheckListen(host("[::1]")).ok() ||
              CheckListen(host("[::1]")).message() == "bind: cannot assign requested address");
  EXPECT_TRUE(CheckListen(host("")).ok());
  EXPECT_EQ(ListenAddress(host(""), 8080), ":8080");
  EXPECT_EQ(ListenAddress(host("[::1]"), 80), "[::1]:80");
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
  // What a header value may not hold: no blank at either end, no control character.
  EXPECT_EQ(ToGrpcStatus(absl::UnknownError("failed: couldn't connect \r\n")).error_message(),
            "failed: couldn't connect");
  EXPECT_EQ(ToGrpcStatus(absl::UnknownError("a\tb\x01"
                                            "c"))
                .error_message(),
            "a b c");
  EXPECT_EQ(ToGrpcStatus(absl::UnavailableError("the agent is stopping")).error_code(),
            grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace brantix::grpcx
