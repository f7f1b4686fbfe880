/*
 * Times a run of /bin/true through ExecProxyWithTimeout and, for comparison, through a bare
 * posix_spawn and waitpid; the gap between the two rates is what the runner adds.
 */
#include <spawn.h>
#include <sys/wait.h>

#include "benchmark/benchmark.h"
#include "pkg/cmd_client/cmd_client.h"

extern char** environ;

namespace {

void BM_RunnerTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto out = brantix::cmd_client::ExecProxyWithTimeout(brantix::ctx::Background(),
                                                         std::chrono::seconds(5), "/bin/true", {});
    if (!out.err.ok()) state.SkipWithError("run failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunnerTrue)->UseRealTime();

void BM_DirectSpawnTrue(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid;
    posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
    int st;
    // Reaping inside the loop times the child's whole life and keeps zombies from piling up.
    waitpid(pid, &st, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectSpawnTrue)->UseRealTime();

}  // namespace
