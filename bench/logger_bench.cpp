#include <atomic>
#include <cstdlib>
#include <new>

#include "benchmark/benchmark.h"
#include "pkg/logx/logger.h"
#include "pkg/logx/rotate.h"
#include "testing/tempdir.h"

// Counts allocations so that the dropped-entry benchmarks can show there are none. The
// replacements pair malloc with free; g++ cannot see that they are one family.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long> g_allocs{0};
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace brantix::logx {
namespace {

class NullWriter : public Writer {
 public:
  absl::Status Write(std::string_view) override { return absl::OkStatus(); }
};

void BM_FileLoggerTypicalEntry(benchmark::State& state) {
  testing::TempDir dir;
  Logger log(std::make_unique<RotatingWriter>(RotateOptions{.filename = dir.Join("agent.log")}),
             {});
  std::vector<std::string> args = {"start", "6f4d2c3e-8a1b-4c5d-9e0f-1a2b3c4d5e6f"};
  for (auto _ : state) {
    log.Info("ExecCmdWithTimeout",
             {String("cmdName", "/usr/bin/virsh"), Strings("args", args), Int("n", 42)});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLoggerTypicalEntry);

void BM_StdoutLoggerSampledAway(benchmark::State& state) {
  Logger log(std::make_unique<NullWriter>(), {.level = Level::kInfo, .sample = true});
  std::vector<std::string> args = {"start", "u"};
  for (int i = 0; i < 100; ++i) log.Info("hot message");  // the window's first 100 pass
  long before = g_allocs.load();
  for (auto _ : state) {
    log.Info("hot message",
             {String("cmdName", "/usr/bin/virsh"), Strings("args", args), Int("n", 42)});
  }
  state.counters["allocs_per_entry"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdoutLoggerSampledAway);

void BM_BelowLevel(benchmark::State& state) {
  Logger log(std::make_unique<NullWriter>(), {.level = Level::kInfo});
  std::vector<std::string> args = {"start", "u"};
  long before = g_allocs.load();
  for (auto _ : state)
    log.Debug("exec command", {String("exeCommand", "/usr/bin/virsh"), Strings("cmdConfig", args)});
  state.counters["allocs_per_entry"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BelowLevel);

// An error entry of the standard-output logger carries a stack trace: its cost per entry when
// many threads log errors at once (one thread per control call failing together).
void BM_ErrorEntryWithStackTrace(benchmark::State& state) {
  static Logger* log = new Logger(std::make_unique<NullWriter>(),
                                  {.level = Level::kInfo, .stacktrace = true});
  for (auto _ : state) log->Error("exec command fail", {String("execCommand", "/usr/bin/virsh")});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ErrorEntryWithStackTrace)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
}  // namespace brantix::logx
