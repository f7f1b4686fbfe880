#include "pkg/grpc_pool/grpc_pool.h"

#include <unistd.h>

#include <set>
#include <thread>

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "grpcpp/create_channel.h"
#include "gtest/gtest.h"
#include "pkg/proto/reporter/report.h"
#include "testing/fake_clock.h"
#include "testing/net.h"
#include "testing/report_sink.h"

namespace brantix::grpc_pool {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A factory of distinct (never connected) channels that counts its calls and can be made to fail.
struct FakeFactory {
  int calls = 0;
  bool fail = false;
  Factory Make() {
    return [this]() -> absl::StatusOr<Channel> {
      ++calls;
      if (fail) return absl::InvalidArgumentError("factory says no");
      return grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    };
  }
};

TEST(Pool, CreationFillsTwentyOfFortySlots) {
  FakeFactory f;
  testing::FakeClock clock;
  auto pool = Pool::Create(f.Make(), {.clock = &clock});
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(f.calls, 20);
  EXPECT_EQ((*pool)->Queued(), 40);
  EXPECT_EQ((*pool)->Filled(), 20);

  f.fail = true;
  FakeFactory g;
  g.fail = true;
  EXPECT_EQ(Pool::Create(g.Make(), {}).status().message(), "factory says no");
}

TEST(Pool, SlotsRotateFirstInFirstOutAndIdleOnesAreRenewed) {
  FakeFactory f;
  testing::FakeClock clock;
  // Connections are kept open while they wait (no idle closing): this is about the slots.
  auto pool = *Pool::Create(f.Make(), {.connection_idle = {}, .clock = &clock});
  std::vector<grpc::Channel*> first_pass;
  // One get per second, given back at once: the first 20 are the initial connections, the next
  // 20 find empty slots.
  for (int i = 0; i < 40; ++i) {
    clock.Advance(1s);
    auto c = pool->Get(ctx::Background());
    ASSERT_TRUE(c.ok());
    first_pass.push_back(c->channel().get());
  }
  EXPECT_EQ(f.calls, 40);
  EXPECT_EQ(std::set<grpc::Channel*>(first_pass.begin(), first_pass.end()).size(), 40u);
  // At one get per second a slot waits 40 s and is reused.
  for (int i = 0; i < 40; ++i) {
    clock.Advance(1s);
    auto c = pool->Get(ctx::Background());
    EXPECT_EQ(c->channel().get(), first_pass[i]);
  }
  EXPECT_EQ(f.calls, 40);
  // At one get per 2 s a slot comes to wait 80 s, past the idle timeout: from then on each get
  // makes a new connection.
  for (int i = 0; i < 40; ++i) {
    clock.Advance(2s);
    auto c = pool->Get(ctx::Background());
  }
  int before = f.calls;
  for (int i = 0; i < 40; ++i) {
    clock.Advance(2s);
    auto c = pool->Get(ctx::Background());
  }
  EXPECT_EQ(f.calls - before, 40);
  EXPECT_EQ(pool->Filled(), 40);
}

TEST(Pool, ConnectionsPastTheirLifetimeAreDroppedAtGiveBack) {
  FakeFactory f;
  testing::FakeClock clock;
  auto pool = *Pool::Create(f.Make(),
                            {.initial = 1, .capacity = 1, .connection_idle = {}, .clock = &clock});
  {
    auto c = pool->Get(ctx::Background());
    clock.Advance(59min);  // within the lifetime: kept
  }
  EXPECT_EQ(pool->Filled(), 1);
  {
    auto c = pool->Get(ctx::Background());
    clock.Advance(2min);  // now over an hour since it was made
  }
  EXPECT_EQ(pool->Queued(), 1);
  EXPECT_EQ(pool->Filled(), 0);
  EXPECT_EQ(f.calls, 1);
}

TEST(Pool, AGiveBackCountsOnce) {
  FakeFactory f;
  auto pool = *Pool::Create(f.Make(), {});
  auto c = pool->Get(ctx::Background());
  EXPECT_EQ(pool->Queued(), 39);
  c->Close();
  c->Close();
  PooledConn moved = std::move(*c);
  moved.Close();
  EXPECT_EQ(pool->Queued(), 40);
}

TEST(Pool, TheWaitForAFreeSlotIsBoundedByTheContext) {
  FakeFactory f;
  auto pool = *Pool::Create(f.Make(), {.initial = 1, .capacity = 2});
  auto a = pool->Get(ctx::Background());
  auto b = pool->Get(ctx::Background());
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 100ms);
  EXPECT_EQ(pool->Get(c).status().message(), "grpc pool: client pool timed out");
  // A give-back ends a wait.
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    a->Close();
  });
  EXPECT_TRUE(pool->Get(ctx::Background()).ok());
  giver.join();
}

TEST(Pool, AFactoryFailureAtGetLeavesAnEmptySlot) {
  FakeFactory f;
  auto pool = *Pool::Create(f.Make(), {.initial = 0, .capacity = 2});
  f.fail = true;
  EXPECT_EQ(pool->Get(ctx::Background()).status().message(), "factory says no");
  EXPECT_EQ(pool->Queued(), 2);
  f.fail = false;
  EXPECT_TRUE(pool->Get(ctx::Background()).ok());
}

reporter::AgentReport SampleReport() {
  reporter::AgentReport r;
  r.set_ip("10.0.0.5");
  r.set_core(2);
  r.set_usedcore(6);
  r.set_freecore(-4);
  reporter::VirtualMachine vm;
  vm.set_state("shutoff");
  (*r.mutable_virtualmachines())["u1"] = vm;
  return r;
}

TEST(Wire, WhatThePeerReliesOn) {
  reporter::AgentReport r;
  r.set_freecore(-1);
  std::string bytes = r.SerializeAsString();
  EXPECT_EQ(bytes, std::string("\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));  // not clamped
  reporter::AgentReport empty_host;
  empty_host.set_core(4);
  EXPECT_EQ(empty_host.SerializeAsString(), std::string("\x10\x04", 2));  // no field 8
  reporter::VirtualMachine zero;
  zero.set_state("running");
  EXPECT_EQ(zero.SerializeAsString(), std::string("\x2a\x07running", 9));
  reporter::Response ok;
  EXPECT_EQ(ok.SerializeAsString(), "");
  EXPECT_EQ(reporter::AgentReport::descriptor()->FindFieldByName("IP")->json_name(), "IP");
  EXPECT_EQ(reporter::AgentReport::descriptor()->FindFieldByName("VirtualMachines")->number(), 8);
}

TEST(Sink, ReportsTravelOverPooledConnectionsOfTheirOwn) {
  testing::ReportSink sink;
  sink.AnswerCode(3, "bad report");
  auto pool = *Pool::Create(NewFactory(sink.Address()), {});
  {
    auto a = pool->Get(ctx::Background());
    auto b = pool->Get(ctx::Background());
    ASSERT_TRUE(a.ok() && b.ok());
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 5s);
    auto ra = reporter_proto::Report(a->channel(), c, SampleReport());
    auto rb = reporter_proto::Report(b->channel(), c, SampleReport());
    ASSERT_TRUE(ra.ok()) << ra.status();
    EXPECT_EQ(ra->code(), 3);
    EXPECT_EQ(ra->message(), "bad report");
    ASSERT_TRUE(rb.ok());
  }
  auto peers = sink.Peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_NE(peers[0], peers[1]);  // two TCP connections, not one shared
  auto got = sink.Reports();
  EXPECT_EQ(got[0].freecore(), -4);
  EXPECT_EQ(got[0].virtualmachines().at("u1").state(), "shutoff");

  sink.AnswerStatus(grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  // (Tried again when the connect itself failed: under ThreadSanitizer gRPC now and then fails
  // one with a stray errno. What is tested is the service's answer.)
  absl::StatusOr<::reporter::Response> failed;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto conn = pool->Get(ctx::Background());
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 5s);
    failed = reporter_proto::Report(conn->channel(), c, SampleReport());
    if (!absl::StrContains(failed.status().message(), "failed to connect")) break;
  }
  EXPECT_EQ(failed.status().message(), "INTERNAL: boom");
}

TEST(Sink, AServiceThatWasDownIsReachedOnceItIsBack) {
  testing::ReportSink sink;
  int port = sink.port();
  sink.Stop();
  Channel ch = *NewFactory("127.0.0.1:" + std::to_string(port))();
  auto start = std::chrono::steady_clock::now();
  auto [c1, cancel1] = ctx::WithTimeout(ctx::Background(), 5s);
  auto down = reporter_proto::Report(ch, c1, SampleReport());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5500ms);
  EXPECT_THAT(std::string(down.status().message()), HasSubstr("UNAVAILABLE: "));
  sink.Start();
  ASSERT_EQ(sink.port(), port);
  // The same channel connects again on a later call.
  absl::StatusOr<reporter::Response> up;
  for (int i = 0; i < 50; ++i) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 5s);
    up = reporter_proto::Report(ch, c, SampleReport());
    if (up.ok()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(up.ok()) << up.status();
}

TEST(Sink, ACancelledContextCutsTheCallShort) {
  // A listener that never accepts: the connection is never set up and the call just waits.
  int port = 0;
  int fd = testing::ListenLoopback(&port);
  ASSERT_GE(fd, 0);
  Channel ch = *NewFactory("127.0.0.1:" + std::to_string(port))();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = reporter_proto::Report(ch, c, SampleReport());
  canceller.join();
  close(fd);
  EXPECT_EQ(r.status().code(), absl::StatusCode::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// With the service down, a channel makes its attempts for the calls made on it, not every 100 ms
// in the background for as long as it lives.
TEST(Sink, AServiceThatIsDownIsNotStormed) {
  testing::DroppingListener down;
  auto pool = *Pool::Create(NewFactory(down.Address()), {});
  for (int pass = 0; pass < 3; ++pass) {
    {  // as a collector pass: the connection goes back as soon as the report has failed
      auto conn = pool->Get(ctx::Background());
      ASSERT_TRUE(conn.ok());
      auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 2s);
      EXPECT_FALSE(reporter_proto::Report(conn->channel(), c, SampleReport()).ok());
    }
    std::this_thread::sleep_for(1s);
  }
  int after_passes = down.accepted();
  std::this_thread::sleep_for(2s);
  EXPECT_LE(after_passes, 3 * 3) << "attempts for 3 passes";
  EXPECT_EQ(down.accepted(), after_passes) << "attempts without a call";
}

// Waits (a while of real time) until the service holds `n` connections or fewer.
bool ConnectionsDropTo(int port, int n) {
  for (int i = 0; i < 500 && testing::ConnectionsAt(port) > n; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return testing::ConnectionsAt(port) <= n;
}

// At steady state a pool does not keep one connection per slot it ever used open at the service.
TEST(Sink, IdleConnectionsAreLetGo) {
  testing::ReportSink sink;
  testing::FakeClock clock;
  // Two slots, so that each channel comes round again: letting go must work every time, not
  // only the first.
  auto pool =
      *Pool::Create(NewFactory(sink.Address()), {.initial = 1, .capacity = 2, .clock = &clock});
  for (int pass = 0; pass < 6; ++pass) {
    {
      auto conn = pool->Get(ctx::Background());
      auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 5s);
      ASSERT_TRUE(reporter_proto::Report(conn->channel(), c, SampleReport()).ok());
    }
    clock.Advance(600ms);  // the connection given back waits less than its idle second
    EXPECT_LE(testing::ConnectionsAt(sink.port()), 2) << pass;
  }
  clock.Advance(1500ms);
  EXPECT_TRUE(ConnectionsDropTo(sink.port(), 0));
  // And the next call connects again as usual.
  auto conn = pool->Get(ctx::Background());
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 5s);
  EXPECT_TRUE(reporter_proto::Report(conn->channel(), c, SampleReport()).ok());
}

}  // namespace
}  // namespace brantix::grpc_pool
