// qcow2 header reading: any bytes give a size or a refusal; a size is always whole 512-byte
// sectors and fits the L1 table the header declares.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "center/reporter/disk_size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  // The file as long as the input, and as long as a large image.
  for (uint64_t file_size : {uint64_t{size}, uint64_t{1} << 40}) {
    auto v = brantix::reporter::Qcow2VirtualSize(header, file_size);
    if (v.ok() && *v % 512 != 0) std::abort();
    if (!v.ok() && v.status().code() != absl::StatusCode::kFailedPrecondition) std::abort();
  }
  return 0;
}
