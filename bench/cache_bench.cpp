/*
 * Times a refresh of the reporter's configuration cache over 1000 domain definitions, once with
 * the files untouched and once with new file times before each refresh. Each benchmark builds its
 * own Fixture, whose constructor writes the files and fills the cache, so the first fill stays out
 * of the timed loop.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "benchmark/benchmark.h"
#include "center/reporter/reporter.h"
#include "center/reporter/testing_domains.h"
#include "testing/tempdir.h"

namespace brantix::reporter {
namespace {

struct Fixture {
  Fixture() {
    paths.domain_dir = dir.Join("qemu/");
    for (int i = 0; i < 1000; ++i) {
      std::string name = "vm" + std::to_string(i);
      files.push_back(dir.WriteFile(
          "qemu/" + name + ".xml",
          DomainXml(name, "u" + std::to_string(i), "4194304", "4", "2", {"a", "b", "c"})));
    }
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    reporter = std::make_unique<Reporter>(ctx::NewContext(c, cancel),
                                          Reporter::Options{.paths = paths, .runner = &runner});
    (void)reporter->getVMConfigCache();
  }
  testing::TempDir dir;
  Paths paths;
  cmd_client::ProcessRunner runner;
  std::vector<std::string> files;
  // Declared last and so destroyed first, while the runner it points to still exists.
  std::unique_ptr<Reporter> reporter;
};

void BM_CacheRefreshUnchanged1000(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    if (!f.reporter->getVMConfigCache().ok()) state.SkipWithError("refresh failed");
  }
}
BENCHMARK(BM_CacheRefreshUnchanged1000)->Unit(benchmark::kMillisecond);

void BM_CacheRefreshChanged1000(benchmark::State& state) {
  Fixture f;
  long tick = 1;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& file : f.files) {
      // Access and modification time both become 1 s, then 2 s and so on, so no round repeats the
      // times of the one before. The contents stay the same.
      timespec t[2] = {{tick, 0}, {tick, 0}};
      utimensat(AT_FDCWD, file.c_str(), t, 0);
    }
    ++tick;
    state.ResumeTiming();
    if (!f.reporter->getVMConfigCache().ok()) state.SkipWithError("refresh failed");
  }
}
BENCHMARK(BM_CacheRefreshChanged1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brantix::reporter
