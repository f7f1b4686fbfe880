// One collector pass over 200 domains with real qcow2 images and a local sink, against running
// the same 200 qemu-img probes directly: the difference is the agent's own share of a pass.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "benchmark/benchmark.h"
#include "center/reporter/reporter.h"
#include "center/reporter/testing_domains.h"
#include "testing/report_sink.h"
#include "testing/tempdir.h"

// posix_spawnp below takes the environment explicitly, and POSIX leaves this declaration to the
// program.
extern char** environ;

namespace brantix::reporter {
namespace {

constexpr int kDomains = 200;

// The made-up host that both benchmarks measure. The paths are filled in before the reporter is
// built from them, and the reporter comes before the loop because its own command runner creates
// the images.
struct Host {
  Host() {
    paths.domain_dir = dir.Join("qemu/");
    paths.state_dir = dir.Join("run/");
    // With vm7 in both places this gives data/vm7img/vm7.disk, the path the loop below creates.
    paths.disk_format = dir.Join("data/%simg/%s.disk");
    paths.sshd_config = dir.WriteFile("sshd_config", "ListenAddress 10.0.0.5\n");
    std::filesystem::create_directories(paths.state_dir);
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    reporter =
        std::make_unique<Reporter>(
            ctx::NewContext(c, cancel),
            Reporter::Options{.paths = paths,
                              .runner = &runner,
                              .settings = {.report_addr = sink.Address()}});
    for (int i = 0; i < kDomains; ++i) {
      std::string name = "vm" + std::to_string(i);
      dir.WriteFile("qemu/" + name + ".xml",
                    DomainXml(name, "u" + std::to_string(i), "4194304", "4", "", {"a", "b", "c"}));
      std::string img = dir.Join("data/" + name + "img/" + name + ".disk");
      std::filesystem::create_directories(std::filesystem::path(img).parent_path());
      (void)reporter->execCmdWithTimeout("qemu-img", {"create", "-q", "-f", "qcow2", img, "20G"});
      images.push_back(img);
    }
  }
  testing::TempDir dir;
  testing::ReportSink sink;
  Paths paths;
  cmd_client::ProcessRunner runner;
  std::unique_ptr<Reporter> reporter;
  std::vector<std::string> images;
};

// Built on the first call and then reused, so the 200 images are created once and both benchmarks
// probe the same files. It is never deleted, so no destructor runs at exit.
Host& Shared() {
  static Host* h = new Host();
  return *h;
}

void BM_CollectorPass200(benchmark::State& state) {
  Host& h = Shared();
  for (auto _ : state) h.reporter->collector();
  // Checks the last report after timing ends: a pass that left domains out would do less work and
  // make the comparison meaningless.
  if (h.sink.Reports().empty() || h.sink.Reports().back().virtualmachines_size() != kDomains) {
    state.SkipWithError("the pass did not report every domain");
  }
}
BENCHMARK(BM_CollectorPass200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// The baseline: one qemu-img at a time, each waited for before the next starts, so an iteration is
// the sum of 200 runs.
void BM_QemuImgDirect200(benchmark::State& state) {
  Host& h = Shared();
  for (auto _ : state) {
    for (const auto& img : h.images) {
      // The argument array needs writable char pointers, hence the local strings, which outlive
      // the spawn.
      std::string a0 = "qemu-img", a1 = "info", a2 = "--force-share", a3 = img;
      char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      // Only standard output is discarded, so nothing here reads or parses what the probe prints.
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      pid_t pid;
      posix_spawnp(&pid, "qemu-img", &fa, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&fa);
      int st;
      waitpid(pid, &st, 0);
    }
  }
}
// Wall time is compared because the work happens in child processes, whose CPU time is not this
// process's own.
BENCHMARK(BM_QemuImgDirect200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace
}  // namespace brantix::reporter
