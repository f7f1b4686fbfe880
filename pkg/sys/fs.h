#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "absl/status/statusor.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/fd.h"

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

// Opens `path` for reading, refusing anything but a regular file (after symbolic links). The
// open does not block: a FIFO or a device put in a regular file's place is refused, never waited
// on. A descriptor (close-on-exec, blocking again) or "open PATH: reason"; "not a regular file"
// when the type is wrong.
inline absl::StatusOr<Fd> OpenRegular(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return PathError("open", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return absl::FailedPreconditionError(absl::StrCat("open ", path, ": not a regular file"));
  }
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return PathError("open", path, errno);
  // The file may have been swapped between the two looks.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return absl::FailedPreconditionError(absl::StrCat("open ", path, ": not a regular file"));
  }
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The error for a file that holds more than `max_size` bytes.
inline absl::Status TooLarge(const std::string& path, size_t max_size) {
  return absl::OutOfRangeError(
      absl::StrCat("read ", path, ": file larger than ", max_size, " bytes"));
}

// The whole content of the regular file at `path`, at most `max_size` bytes, as it stood for a
// whole read: the file's size and modification and change times are the same after the read as
// before it, or it is read again, up to `tries` times in all (a file rewritten in place while it
// is read is not taken half-written). Failures read "open PATH: reason", "read PATH: reason",
// "read PATH: file larger than N bytes" or "read PATH: the file kept changing while it was read".
inline absl::StatusOr<std::string> ReadSettledFile(const std::string& path, size_t max_size,
                                                   int tries) {
  auto same = [](const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  };
  const bool settle = tries > 1;  // a single try reads as it is, with no status queries
  for (int attempt = 0; attempt < tries; ++attempt) {
    absl::StatusOr<Fd> fd = OpenRegular(path);
    if (!fd.ok()) return fd.status();
    struct stat before = {};
    if (settle && fstat(fd->get(), &before) != 0) return PathError("read", path, errno);
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PathError("read", path, errno);
      if (n == 0) break;
      if (out.size() + static_cast<size_t>(n) > max_size) return TooLarge(path, max_size);
      out.append(buf, static_cast<size_t>(n));
    }
    if (!settle) return out;
    struct stat after = {};
    if (fstat(fd->get(), &after) != 0) return PathError("read", path, errno);
    if (same(before, after) && static_cast<size_t>(after.st_size) == out.size()) return out;
  }
  return absl::UnavailableError(
      absl::StrCat("read ", path, ": the file kept changing while it was read"));
}

// The whole content of the regular file at `path`, at most `max_size` bytes; failures read "open
// PATH: reason", "read PATH: reason" or "read PATH: file larger than N bytes".
inline absl::StatusOr<std::string> ReadFile(const std::string& path, size_t max_size) {
  return ReadSettledFile(path, max_size, 1);
}
}  // namespace brantix::sys
