// brantix-ns-exec: runs a program in a private mount namespace in which given files and folders
// are bind-mounted over host paths, so that tests can give the agent its fixed paths without
// touching the host.
//
//   brantix-ns-exec --scratch DIR [--bind SRC=DST]... [--empty DST]... [--small DST=BYTES]...
//   [--hung DST]... [--host N:GIB]
//   [--cgroup PROCS] [--nofile N] [--net] -- PROGRAM [ARG]...
//
// --cgroup joins the cgroup whose cgroup.procs file is PROCS, --nofile sets the descriptor limit
// (soft and hard), both before the program starts.
//
// A DST that does not exist is made inside the namespace: its nearest existing folder is
// shadowed by a tmpfs that carries bind mounts of the folder's original entries. The originals
// are reached through a folder of this run's own under DIR (made, then removed before the
// program starts), so runs side by side never meet.
//
// --host N:GIB makes the host look like one of N processors and GIB GiB of memory to the program:
// /sys/devices/system/cpu holds cpu0..cpuN-1 and online, possible and present files naming them
// (what the C library and gRPC count), and /proc/meminfo says GIB GiB, all free.
//
// --empty DST puts an empty tmpfs over folder DST (made as above where it is missing), unless a
// --bind names DST, a path under it or one above it: the program then sees none of the host's
// entries there. --small DST=BYTES does the same with a tmpfs of that size (a small file system
// to fill).
//
// --hung DST mounts over folder DST a file system that never answers (a FUSE one whose server
// completes its handshake and then takes every request without a reply, as a hung NFS server
// does): a status query, an open or a listing there waits in the kernel. Its server is a child
// of this helper that dies with the program's main thread; what still waits then fails.

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

std::string scratch;  // this run's own folder for the originals of shadowed folders
int scratch_seq = 0;
std::vector<std::string> originals;  // mount points under `scratch`, detached before the exec
std::set<std::string> ours;          // folders on our own tmpfs, free to add to

// Replaces folder `dir` by a tmpfs that shows the same entries (each a bind mount of the original).
void Shadow(const std::string& dir) {
  std::string orig = scratch + "/orig" + std::to_string(scratch_seq++);
  if (mkdir(orig.c_str(), 0700) != 0) Die("mkdir " + orig);
  originals.push_back(orig);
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

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) Die("write " + path);
}

// Puts a made-up processor folder and meminfo over the host's (see --host).
void MakeUpHost(long processors, long gib) {
  const std::string cpu = "/sys/devices/system/cpu";
  if (mount("tmpfs", cpu.c_str(), "tmpfs", 0, "mode=0755") != 0) Die("tmpfs on " + cpu);
  for (long n = 0; n < processors; ++n) {
    std::string dir = cpu + "/cpu" + std::to_string(n);
    if (mkdir(dir.c_str(), 0755) != 0) Die("mkdir " + dir);
  }
  const std::string all = "0-" + std::to_string(processors - 1) + "\n";
  for (const char* name : {"online", "possible", "present"}) WriteText(cpu + "/" + name, all);
  const std::string kib = std::to_string(gib * 1024 * 1024);
  const std::string meminfo = cpu + "/.meminfo";
  WriteText(meminfo, "MemTotal:       " + kib + " kB\nMemFree:        " + kib +
                         " kB\nMemAvailable:   " + kib + " kB\n");
  if (mount(meminfo.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr) != 0) {
    Die("bind " + meminfo + " on /proc/meminfo");
  }
}

// Whether `a` is `b` or a path under it.
bool Within(const std::string& a, const std::string& b) {
  return a == b || (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/');
}

std::string Clean(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

// Mounts the file system of --hung over `dst` and starts its server (see above).
void MountHung(const std::string& dst) {
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) Die("open /dev/fuse");
  std::string options =
      "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  if (mount("hung", dst.c_str(), "fuse.hung", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    Die("mount a hung file system on " + dst);
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid > 0) {
    close(fd);  // the server holds it
    return;
  }
  // The server: it ends with the program, and the file system with it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  std::vector<char> buf(FUSE_MIN_READ_BUFFER + (1 << 20));
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) _exit(0);
    fuse_in_header in;
    std::memcpy(&in, buf.data(), sizeof in);
    if (in.opcode != FUSE_INIT) continue;  // never answered
    struct {
      fuse_out_header header;
      fuse_init_out init;
    } out{};
    out.header.len = sizeof out;
    out.header.unique = in.unique;
    out.init.major = FUSE_KERNEL_VERSION;
    out.init.minor = FUSE_KERNEL_MINOR_VERSION;
    out.init.max_write = 4096;
    if (write(fd, &out, sizeof out) != static_cast<ssize_t>(sizeof out)) _exit(1);
  }
}

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> binds;
  std::vector<std::string> empties, hung;
  std::map<std::string, std::string> sizes;  // of the empties given one
  std::string scratch_base;
  std::string cgroup_procs;
  long nofile = 0;
  long host_processors = 0, host_gib = 0;
  bool own_network = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--scratch" && i + 1 < argc) {
      scratch_base = argv[++i];
    } else if (a == "--host" && i + 1 < argc) {
      char* end = nullptr;
      host_processors = std::strtol(argv[++i], &end, 10);
      host_gib = *end == ':' ? std::strtol(end + 1, &end, 10) : 0;
      if (host_processors < 1 || host_gib < 1 || *end != '\0') {
        std::fprintf(stderr, "brantix-ns-exec: --host wants PROCESSORS:GIB\n");
        return 125;
      }
    } else if (a == "--hung" && i + 1 < argc) {
      hung.push_back(Clean(argv[++i]));
    } else if (a == "--empty" && i + 1 < argc) {
      empties.push_back(Clean(argv[++i]));
    } else if (a == "--small" && i + 1 < argc) {
      std::string spec = argv[++i];
      size_t eq = spec.find('=');
      if (eq == std::string::npos ||
          spec.find_first_not_of("0123456789", eq + 1) != std::string::npos) {
        std::fprintf(stderr, "brantix-ns-exec: --small wants DST=BYTES\n");
        return 125;
      }
      empties.push_back(Clean(spec.substr(0, eq)));
      sizes[empties.back()] = spec.substr(eq + 1);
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
  if (i >= argc || scratch_base.empty()) {
    std::fprintf(stderr,
                 "usage: brantix-ns-exec --scratch DIR [--bind SRC=DST]... [--empty DST]... "
                 "[--small DST=BYTES]... [--hung DST]... [--host N:GIB] [--cgroup PROCS] [--nofile "
                 "N] [--net] -- "
                 "PROGRAM [ARG]...\n");
    return 125;
  }
  if (mkdir(scratch_base.c_str(), 0700) != 0 && errno != EEXIST) Die("mkdir " + scratch_base);
  std::string own = Clean(scratch_base) + "/ns-exec-XXXXXX";
  if (mkdtemp(own.data()) == nullptr) Die("mkdtemp " + own);
  scratch = own;
  if (unshare(CLONE_NEWNS | (own_network ? CLONE_NEWNET : 0)) != 0) Die("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
  for (const auto& [src, dst] : binds) {
    struct stat st {};
    if (stat(src.c_str(), &st) != 0) Die("stat " + src);
    bool file = !S_ISDIR(st.st_mode);
    std::string clean = Clean(dst);
    if (!Exists(clean)) Make(clean, file);
    if (mount(src.c_str(), clean.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      Die("bind " + src + " on " + clean);
    }
  }
  // A folder given a size comes first: it stands in for the same folder left empty.
  std::stable_partition(empties.begin(), empties.end(),
                        [&](const std::string& e) { return sizes.count(e) > 0; });
  std::set<std::string> mounted;
  for (const std::string& dst : empties) {
    bool bound = false;
    for (const auto& b : binds) {
      std::string d = Clean(b.second);
      bound = bound || Within(d, dst) || Within(dst, d);
    }
    if (bound || mounted.count(dst)) continue;
    if (!Exists(dst)) Make(dst, false);
    std::string options = "mode=0755";
    if (auto size = sizes.find(dst); size != sizes.end()) options += ",size=" + size->second;
    if (mount("tmpfs", dst.c_str(), "tmpfs", 0, options.c_str()) != 0) Die("tmpfs on " + dst);
    mounted.insert(dst);
  }
  if (host_processors > 0) MakeUpHost(host_processors, host_gib);
  for (const std::string& dst : hung) {
    if (!Exists(dst)) Make(dst, false);
    MountHung(dst);
  }
  // What was bound from the originals stays; their folders go, in this namespace and on the host.
  for (const std::string& orig : originals) {
    if (umount2(orig.c_str(), MNT_DETACH) != 0) Die("detach " + orig);
    if (rmdir(orig.c_str()) != 0) Die("rmdir " + orig);
  }
  if (rmdir(scratch.c_str()) != 0) Die("rmdir " + scratch);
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
