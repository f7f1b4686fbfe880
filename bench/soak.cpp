// Soak run of the real agent (not part of CI): 50 domains at a 1 s interval, one control call a
// second, and the report service down for the middle third of the run. Every sample prints the
// agent's memory, descriptors and threads, the reports received, the connection attempts the
// down service counted, and the connections held open at the service.
//
//   brantix_soak [MINUTES (30)] [SAMPLE_SECONDS (30)]      as root: the agent runs in a namespace

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "bench/agent_stats.h"
#include "control.grpc.pb.h"
#include "grpcpp/grpcpp.h"
#include "pkg/logx/logger.h"
#include "testing/net.h"
#include "testing/report_sink.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int Soak(int minutes, int sample_seconds) {
  TempDir dir;
  auto binds = MakeHost(dir, 50);
  binds.emplace_back(dir.WriteFile("virsh", "#!/bin/sh\necho ok\n", 0755), "/usr/bin/virsh");
  auto sink = std::make_unique<ReportSink>();
  const int report_port = sink->port();
  const int port = FreePort();
  AgentProcess agent({.args = {"-c", Config(dir, port, sink->Address(), 1)},
                      .binds = binds,
                      .scratch = dir.Join("scratch")});
  while (!Ready(agent)) {
    if (agent.Wait(0ms) != -1) {
      std::fprintf(stderr, "the agent ended: %s\n", agent.Stderr().c_str());
      return 1;
    }
    std::this_thread::sleep_for(1ms);
  }

  std::atomic<bool> done{false};
  std::atomic<int> calls_ok{0}, calls_failed{0};
  std::thread caller([&] {
    auto stub = ::control::VMCreationService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    auto next = Clock::now();
    while (!done) {
      grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + 10s);
      ::control::OperationVMRequest req;
      req.set_uuid("u1");
      req.set_action("start_vm");
      ::control::OperationVMResponse resp;
      (stub->OperationVM(&c, req, &resp).ok() ? calls_ok : calls_failed)++;
      next += 1s;
      std::this_thread::sleep_until(next);
    }
  });

  const auto start = Clock::now();
  const auto total = std::chrono::seconds(60 * minutes);
  const auto down_at = start + total / 3, up_at = start + 2 * total / 3;
  std::unique_ptr<DroppingListener> down;
  size_t reports_before_down = 0;
  std::printf("%6s %5s %8s %5s %7s %8s %9s %6s %8s %6s\n", "t_s", "phase", "rss_kb", "fds",
              "threads", "reports", "attempts", "conns", "calls_ok", "failed");
  auto next_sample = start;
  while (Clock::now() < start + total) {
    std::this_thread::sleep_until(next_sample);
    next_sample += std::chrono::seconds(sample_seconds);
    auto now = Clock::now();
    if (now >= down_at && now < up_at && !down) {
      reports_before_down = sink->Reports().size();
      sink.reset();
      down = std::make_unique<DroppingListener>(report_port);
    } else if (now >= up_at && down) {
      down.reset();
      sink = std::make_unique<ReportSink>(report_port);
    }
    pid_t pid = agent.pid();
    std::printf("%6.0f %5s %8ld %5ld %7ld %8zu %9d %6d %8d %6d\n",
                std::chrono::duration<double>(now - start).count(), down ? "down" : "up",
                RssKb(pid), OpenFds(pid), StatusField(pid, "Threads"),
                sink ? sink->Reports().size() : reports_before_down, down ? down->accepted() : 0,
                ConnectionsAt(report_port), calls_ok.load(), calls_failed.load());
    std::fflush(stdout);
  }
  done = true;
  caller.join();
  double cpu =
      static_cast<double>(CpuTicks(agent.pid())) / static_cast<double>(sysconf(_SC_CLK_TCK));
  agent.Signal(SIGTERM);
  int status = agent.Wait(30s);
  std::printf("agent exit status %d, cpu %.1f s over the run\n", status, cpu);
  return status == 0 ? 0 : 1;
}

}  // namespace
}  // namespace brantix::testing

int main(int argc, char** argv) {
  // The runner logs through the process logger; the soak's own entries go to /dev/null.
  brantix::logx::InstallLogger(std::make_unique<brantix::logx::Logger>(
      std::make_unique<brantix::logx::FdWriter>(open("/dev/null", O_WRONLY | O_CLOEXEC)),
      brantix::logx::LoggerOptions{}));
  int minutes = argc > 1 ? std::atoi(argv[1]) : 30;
  int sample = argc > 2 ? std::atoi(argv[2]) : 30;
  if (minutes < 1 || sample < 1) {
    std::fprintf(stderr, "usage: %s [MINUTES] [SAMPLE_SECONDS]\n", argv[0]);
    return 2;
  }
  return brantix::testing::Soak(minutes, sample);
}
