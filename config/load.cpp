// Reading the files: the main file, then its drop-ins, each and all of them bounded.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "config/config.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/fs.h"

namespace brantix::config {

namespace {

// A file an administrator may rewrite in place while the agent reads it is read until it stood
// still for a whole read.
constexpr int kReadTries = 20;

}  // namespace

// "/etc/x/agent.toml" gives "/etc/x/config.d", and a bare "agent.toml" gives "config.d" in the
// working directory.
std::string DropInDir(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "config.d" : path.substr(0, slash + 1) + "config.d";
}

absl::StatusOr<Loaded> Load(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> texts;
  absl::StatusOr<std::string> main_text = sys::ReadSettledFile(path, kMaxFileSize, kReadTries);
  if (!main_text.ok()) return main_text.status();
  size_t total = main_text->size();
  texts.emplace_back(path, *std::move(main_text));

  const std::string dir = DropInDir(path);
  std::vector<std::string> unread;  // said after the files are decoded
  // A conf.d folder beside the main file is the usual slip for config.d.
  const std::string near_miss =
      dir.substr(0, dir.size() - std::string_view("config.d").size()) + "conf.d";
  if (struct stat st{}; stat(near_miss.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    unread.push_back(absl::StrCat(near_miss, ": not read: drop-in files go in ", dir));
  }
  if (DIR* d = opendir(dir.c_str())) {
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name[0] == '.') continue;
      if (absl::EndsWith(name, ".toml")) {
        names.push_back(std::move(name));
      } else {
        unread.push_back(absl::StrCat(dir, "/", name, ": not read: only *.toml files are"));
      }
    }
    int err = errno;
    closedir(d);
    if (err != 0) return sys::PathError("read", dir, err);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string file = dir + "/" + name;
      // Each file, and all of them together, are bounded.
      const size_t left = kMaxTotalSize - total;
      absl::StatusOr<std::string> text =
          sys::ReadSettledFile(file, std::min(kMaxFileSize, left), kReadTries);
      if (!text.ok() && left < kMaxFileSize &&
          text.status().code() == absl::StatusCode::kOutOfRange) {
        return absl::OutOfRangeError(absl::StrCat(file, ": the configuration files hold more than ",
                                                  kMaxTotalSize, " bytes in all"));
      }
      if (!text.ok()) return text.status();
      total += text->size();
      texts.emplace_back(file, *std::move(text));
    }
  } else if (errno != ENOENT) {
    return sys::PathError("open", dir, errno);
  }
  absl::StatusOr<Loaded> loaded = DecodeAll(texts);
  if (loaded.ok()) {
    std::sort(unread.begin(), unread.end());
    loaded->warnings.insert(loaded->warnings.end(), unread.begin(), unread.end());
  }
  return loaded;
}

}  // namespace brantix::config
