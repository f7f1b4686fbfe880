// The cost of checking a script by each digest the agent takes, over a 16 MiB script (the
// download cap) read from the page cache.
#include "benchmark/benchmark.h"
#include "pkg/digest/digest.h"
#include "testing/tempdir.h"

namespace brantix::digest {
namespace {

void BM_DigestOf16MiBScript(benchmark::State& state) {
  static testing::TempDir* dir = new testing::TempDir();
  static const std::string path = dir->WriteFile("script", std::string(16 << 20, 'x'));
  const auto algorithm = static_cast<Algorithm>(state.range(0));
  state.SetLabel(Name(algorithm));
  for (auto _ : state) {
    absl::StatusOr<std::string> hex = File(path, algorithm);
    if (!hex.ok()) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{16} << 20));
}
BENCHMARK(BM_DigestOf16MiBScript)
    ->Arg(static_cast<int>(Algorithm::kMD5))
    ->Arg(static_cast<int>(Algorithm::kSHA256))
    ->Arg(static_cast<int>(Algorithm::kSHA512))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brantix::digest
