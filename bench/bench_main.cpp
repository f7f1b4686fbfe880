// Benchmarks of the agent's hot paths. The process logger writes info and above to /dev/null.
#include <fcntl.h>

#include "benchmark/benchmark.h"
#include "pkg/logx/logger.h"

int main(int argc, char** argv) {
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  brantix::logx::InstallLogger(std::make_unique<brantix::logx::Logger>(
      std::make_unique<brantix::logx::FdWriter>(devnull), brantix::logx::LoggerOptions{}));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
