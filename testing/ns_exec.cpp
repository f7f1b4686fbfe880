// brantix-ns-exec: runs a program in a private mount namespace in which given files and folders
// are bind-mounted over host paths, so that tests can give the agent its fixed paths without
// touching the host.
//
//   brantix-ns-exec --scratch DIR [--bind SRC=DST]... [--cgroup PROCS] [--nofile N] -- PROGRAM
//   [ARG]...
//
// --cgroup joins the cgroup whose cgroup.procs file is PROCS, --nofile sets the descriptor limit
// (soft and hard), both before the program starts.
//
// A DST that does not exist is made inside the namespace: its nearest existing folder is
// shadowed by a tmpfs that carries bind mounts of the folder's original entries.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "brantix-ns-exec: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(125);
}

std::string Parent(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}

bool Exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

std::string scratch;
int scratch_seq = 0;
std::set<std::string> ours;  // folders on our own tmpfs, free to add to

// Replaces folder `dir` by a tmpfs that shows the same entries (each a bind mount of the original).
void Shadow(const std::string& dir) {
  std::string orig = scratch + "/orig" + std::to_string(scratch_seq++);
  if (mkdir(orig.c_str(), 0700) != 0) Die("mkdir " + orig);
  if (mount(dir.c_str(), orig.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) Die("bind " + dir);
  struct stat st {};
  stat(dir.c_str(), &st);
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) Die("tmpfs on " + dir);
  chmod(dir.c_str(), st.st_mode & 07777);
  DIR* d = opendir(orig.c_str());
  if (d == nullptr) Die("opendir " + orig);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string from = orig + "/" + name, to = dir + "/" + name;
    struct stat es {};
    if (lstat(from.c_str(), &es) != 0) continue;
    if (S_ISLNK(es.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
      if (n >= 0) {
        target[n] = '\0';
        [[maybe_unused]] int rc = symlink(target, to.c_str());
      }
      continue;
    }
    if (S_ISDIR(es.st_mode)) {
      mkdir(to.c_str(), es.st_mode & 07777);
    } else {
      int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
    mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
  }
  closedir(d);
  ours.insert(dir);
}

// Makes `path` (a folder, or a file when `file`) inside the namespace.
void Make(const std::string& path, bool file) {
  std::string parent = Parent(path);
  if (!Exists(parent)) Make(parent, false);
  char real[PATH_MAX];
  if (realpath(parent.c_str(), real) == nullptr) Die("realpath " + parent);
  std::string rp = real;
  if (ours.count(rp) == 0) Shadow(rp);
  std::string target = rp + "/" + path.substr(path.rfind('/') + 1);
  if (file) {
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) Die("create " + target);
    close(fd);
  } else {
    if (mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir " + target);
    ours.insert(target);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> binds;
  std::string cgroup_procs;
  long nofile = 0;
  bool own_network = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--scratch" && i + 1 < argc) {
      scratch = argv[++i];
    } else if (a == "--cgroup" && i + 1 < argc) {
      cgroup_procs = argv[++i];
    } else if (a == "--net") {
      own_network = true;
    } else if (a == "--nofile" && i + 1 < argc) {
      nofile = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--bind" && i + 1 < argc) {
      std::string spec = argv[++i];
      size_t eq = spec.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "brantix-ns-exec: --bind wants SRC=DST\n");
        return 125;
      }
      binds.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
    } else {
      std::fprintf(stderr, "brantix-ns-exec: unknown argument %s\n", a.c_str());
      return 125;
    }
  }
  if (i >= argc || scratch.empty()) {
    std::fprintf(stderr,
                 "usage: brantix-ns-exec --scratch DIR [--bind SRC=DST]... [--cgroup PROCS] "
                 "[--nofile N] [--net] -- PROGRAM [ARG]...\n");
    return 125;
  }
  if (unshare(CLONE_NEWNS | (own_network ? CLONE_NEWNET : 0)) != 0) Die("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
  for (const auto& [src, dst] : binds) {
    struct stat st {};
    if (stat(src.c_str(), &st) != 0) Die("stat " + src);
    bool file = !S_ISDIR(st.st_mode);
    std::string clean = dst;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    if (!Exists(clean)) Make(clean, file);
    if (mount(src.c_str(), clean.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      Die("bind " + src + " on " + clean);
    }
  }
  if (!cgroup_procs.empty()) {
    FILE* f = std::fopen(cgroup_procs.c_str(), "w");
    if (f == nullptr || std::fprintf(f, "%d\n", getpid()) < 0 || std::fclose(f) != 0) {
      Die("join " + cgroup_procs);
    }
  }
  if (nofile > 0) {
    rlimit rl{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) Die("setrlimit");
  }
  execvp(argv[i], argv + i);
  Die(std::string("exec ") + argv[i]);
}
