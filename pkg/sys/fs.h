#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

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

}  // namespace brantix::sys
