#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "absl/status/statusor.h"
#include "pkg/sys/errors.h"

namespace brantix::sys {

// Makes `path` and its missing parents with `mode` (less the file-creation mask); a folder that
// exists is left alone. 0 or the errno of the step that failed.
inline int MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && parent.string() != path) {
    int err = MakeDirs(parent.string(), mode);
    if (err != 0) return err;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

// The whole content of the file at `path`; failures read "open PATH: reason" or "read PATH:
// reason".
inline absl::StatusOr<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace brantix::sys
