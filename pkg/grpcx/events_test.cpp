#include "pkg/grpcx/events.h"

#include <thread>

#include "agent.grpc.pb.h"
#include "control.grpc.pb.h"
#include "gmock/gmock.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "pkg/grpcx/grpcx.h"
#include "testing/fake_runner.h"
#include "testing/program_handlers.h"

namespace brantix::grpcx {
namespace {

using namespace std::chrono_literals;
using brantix::v1::Event;

class EventsTest : public ::testing::Test {
 protected:
  EventsTest() {
    server_ = std::make_unique<ControlServer>(
        ControlServer::Options{
            .host = sys::LoopbackHost(),
            .status = [](const brantix::v1::StatusRequest&, brantix::v1::StatusResponse*) {},
            .events = &log_},
        handlers_);
    EXPECT_TRUE(server_->Start().ok());
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                   grpc::InsecureChannelCredentials());
    agent_ = brantix::v1::Agent::NewStub(channel_);
  }
  ~EventsTest() override { server_->Stop(); }

  struct Stream {
    std::unique_ptr<grpc::ClientContext> context = std::make_unique<grpc::ClientContext>();
    std::unique_ptr<grpc::ClientReader<Event>> reader;
    // The next event, or a failure of the test.
    Event Next() {
      Event e;
      EXPECT_TRUE(reader->Read(&e));
      return e;
    }
  };
  // A stream, on a connection of its own with `own_connection` (watchers on one connection share
  // its flow control: one that does not read holds up the others there).
  Stream Watch(const std::string& run_id, uint64_t after, bool own_connection = false) {
    Stream s;
    s.context->set_deadline(std::chrono::system_clock::now() + 60s);
    brantix::v1::WatchRequest req;
    req.set_run_id(run_id);
    req.set_after_seq(after);
    if (own_connection) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      own_ = brantix::v1::Agent::NewStub(
          grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->port()),
                                    grpc::InsecureChannelCredentials(), args));
      s.reader = own_->Watch(s.context.get(), req);
    } else {
      s.reader = agent_->Watch(s.context.get(), req);
    }
    return s;
  }
  void Publish(const std::string& kind, const std::string& detail = "") {
    Event e;
    e.set_kind(kind);
    e.set_detail(detail);
    log_.Publish(std::move(e));
  }

  static constexpr size_t kKept = 1024;
  EventLog log_{"run-1", kKept};
  testing::FakeRunner runner_;
  testing::ProgramHandlers handlers_{"virsh", runner_};
  std::unique_ptr<ControlServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<brantix::v1::Agent::Stub> agent_, own_;
};

TEST_F(EventsTest, NumberedWithoutGapsAndAWatcherGoesOnWhereItStopped) {
  Publish("drain");
  Stream first = Watch("", 0);  // a watcher new to this run: a resync first
  Event resync = first.Next();
  EXPECT_EQ(resync.kind(), "resync");
  EXPECT_EQ(resync.run_id(), "run-1");
  EXPECT_EQ(resync.seq(), 1u);
  // A control call is told as it starts and as it ends.
  {
    grpc::ClientContext c;
    ::control::OperationVMRequest req;
    req.set_uuid("u1");
    req.set_action("start_vm");
    ::control::OperationVMResponse resp;
    ASSERT_TRUE(::control::VMCreationService::NewStub(channel_)->OperationVM(&c, req, &resp).ok());
  }
  Event started = first.Next(), finished = first.Next();
  EXPECT_EQ(started.seq(), 2u);
  EXPECT_EQ(started.kind(), "operation_started");
  EXPECT_EQ(started.method(), "OperationVM");
  EXPECT_EQ(started.uuid(), "u1");
  EXPECT_EQ(finished.seq(), 3u);
  EXPECT_EQ(finished.kind(), "operation_finished");
  EXPECT_EQ(finished.call_id(), started.call_id());
  EXPECT_EQ(finished.code(), "OK");
  EXPECT_GT(finished.at_unix_nano(), 0);
  Publish("reload");

  // Where it stopped is kept: exactly what came after.
  Stream again = Watch("run-1", 2);
  EXPECT_EQ(again.Next().seq(), 3u);
  Event reload = again.Next();
  EXPECT_EQ(reload.seq(), 4u);
  EXPECT_EQ(reload.kind(), "reload");
  // Caught up: it waits for what comes next.
  Stream current = Watch("run-1", 4);
  Publish("drain");
  EXPECT_EQ(current.Next().seq(), 5u);
  // Another run, or a seq from the future: a resync, at the last seq given.
  for (auto [run, after] : {std::pair<std::string, uint64_t>{"run-0", 2}, {"run-1", 9}}) {
    Stream other = Watch(run, after);
    Event e = other.Next();
    EXPECT_EQ(e.kind(), "resync");
    EXPECT_EQ(e.seq(), 5u);
  }
}

// A watcher that does not read is dropped once what it has not taken leaves the ring; one that
// reads (as fast as events come, in bursts) gets every event in order all the while.
TEST_F(EventsTest, AWatcherThatDoesNotReadIsDroppedAndTheOthersKeepUp) {
  Stream idle = Watch("run-1", 0, /*own_connection=*/true);  // never read from
  Stream reader = Watch("run-1", 0);
  const std::string detail(500, 'x');
  // gRPC takes in megabytes for a stream its client does not read (its windows grow with the
  // connection's bandwidth): events go on until the idle one is stuck and its next event gone.
  const uint64_t most = 200'000;
  uint64_t expected = 1;
  bool in_order = true;
  while (log_.dropped_watchers() == 0 && expected <= most && in_order) {
    for (int i = 0; i < 256; ++i) Publish("domain_state", detail);
    for (int i = 0; i < 256 && in_order; ++i, ++expected) {
      Event e;
      in_order = reader.reader->Read(&e) && e.seq() == expected;
    }
  }
  EXPECT_TRUE(in_order) << "the reading watcher missed event " << expected - 1;
  // The idle one is gone (its stream ends cancelled), the reader still watches.
  for (int i = 0; i < 1000 && log_.watchers() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log_.watchers(), 1);
  EXPECT_EQ(log_.dropped_watchers(), 1u);
  EXPECT_EQ(log_.kept(), kKept);
  // Where it stopped has left the ring: a resync first.
  Stream late = Watch("run-1", 1);
  Event resync = late.Next();
  EXPECT_EQ(resync.kind(), "resync");
  EXPECT_EQ(resync.seq(), log_.last_seq());
  idle.context->TryCancel();
  Event e;
  while (idle.reader->Read(&e)) {
  }
  EXPECT_FALSE(idle.reader->Finish().ok());
}

}  // namespace
}  // namespace brantix::grpcx
