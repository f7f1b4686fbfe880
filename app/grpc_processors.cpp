// gRPC counts the host's processors through this one function of its support library and sizes
// its thread pools by the answer (no option of the library bounds them). Defined in the agent's
// executable, it takes the place of the library's for the whole process: gRPC sees at most
// kMaxGrpcProcessors, so its threads are the same on a 256-processor host as on a 4-processor
// one, and the sizing counts them (ReservedTasks). Nothing else calls it.

#include <grpc/support/cpu.h>

#include "app/sizing.h"

extern "C" __attribute__((visibility("default"))) unsigned gpr_cpu_num_cores(void) {
  static const unsigned count = brantix::app::GrpcProcessors();
  return count;
}
