// sshd_config reading: any file gives an address, "ListenAddress not found" or a read error.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "center/reporter/pyhost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("sshd_config", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  auto ip = brantix::reporter::getLocalIP("/proc/self/fd/" + std::to_string(fd));
  if (ip.ok() && (ip->empty() || ip->find_first_of(" \t\n") != std::string::npos)) std::abort();
  close(fd);
  return 0;
}
