#pragma once

#include <string>

namespace brantix::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to path()/name (parents made) with `mode`; returns the full path.
  std::string WriteFile(const std::string& name, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// Number of open descriptors of this process.
int CountOpenFds();

}  // namespace brantix::testing
