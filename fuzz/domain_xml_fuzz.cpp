// Domain definitions: any bytes either parse or fail cleanly, and what parses renders as JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "center/reporter/vm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = brantix::reporter::ParseDomain(std::string(reinterpret_cast<const char*>(data), size));
  if (d.ok()) {
    std::string out;
    brantix::reporter::AppendJson(out, *d);
  }
  return 0;
}
