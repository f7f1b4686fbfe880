// qemu-img output reading: a size is digits with an optional fraction, or one of the two errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "center/reporter/qemu_img.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out(reinterpret_cast<const char*>(data), size);
  auto v = brantix::reporter::ParseVirtualSize(out, "/opt/data/x/x.disk");
  if (v.ok()) {
    if (v->empty() || v->find_first_not_of("0123456789.") != std::string::npos) std::abort();
  }
  brantix::reporter::extractGSizeValue(out);
  return 0;
}
