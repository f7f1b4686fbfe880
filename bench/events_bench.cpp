// The event stream's memory: a watcher that never reads beside 100,000 events.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "agent.grpc.pb.h"
#include "bench/agent_stats.h"
#include "grpcpp/grpcpp.h"
#include "pkg/grpcx/events.h"
#include "pkg/grpcx/grpcx.h"
#include "testing/fake_runner.h"
#include "testing/program_handlers.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;

// The resident memory after the ring is full and again after 100,000 more events, with one
// watcher that never reads (it is dropped) and one that reads everything.
void BM_EventsBesideAWatcherThatNeverReads(benchmark::State& state) {
  for (auto _ : state) {
    grpcx::EventLog log("bench");
    FakeRunner runner;
    ProgramHandlers handlers("virsh", runner);
    grpcx::ControlServer server(
        {.host = sys::LoopbackHost(),
         .status = [](const brantix::v1::StatusRequest&, brantix::v1::StatusResponse*) {},
         .events = &log},
        handlers);
    if (!server.Start().ok()) state.SkipWithError("no server");
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto idle_stub = brantix::v1::Agent::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials(), args));
    auto stub = brantix::v1::Agent::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext idle_c, c;
    auto idle = idle_stub->Watch(&idle_c, {});
    auto reader = stub->Watch(&c, {});
    brantix::v1::Event e;
    reader->Read(&e);  // the resync: both streams are open
    const std::string detail(500, 'x');
    auto publish = [&](int n) {
      for (int i = 0; i < n; i += 256) {
        for (int j = 0; j < 256; ++j) {
          brantix::v1::Event ev;
          ev.set_kind("domain_state");
          ev.set_detail(detail);
          log.Publish(std::move(ev));
        }
        for (int j = 0; j < 256; ++j) reader->Read(&e);
      }
    };
    publish(grpcx::EventLog::kMaxEvents + 256);
    const long before = RssKb(getpid());
    publish(100'000);
    const long after = RssKb(getpid());
    state.counters["rss_before_kb"] = static_cast<double>(before);
    state.counters["rss_growth_kb"] = static_cast<double>(after - before);
    state.counters["dropped_watchers"] = static_cast<double>(log.dropped_watchers());
    state.counters["kept"] = static_cast<double>(log.kept());
    idle_c.TryCancel();
    c.TryCancel();
    while (idle->Read(&e)) {
    }
    while (reader->Read(&e)) {
    }
    idle->Finish();
    reader->Finish();
    server.Stop();
  }
}
BENCHMARK(BM_EventsBesideAWatcherThatNeverReads)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace brantix::testing
