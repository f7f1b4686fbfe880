#include "pkg/cmd_client/cmd_client.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/errors.h"

extern char** environ;

namespace brantix::cmd_client {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A start that failed: for want of a process, memory or a descriptor of the agent's own
// (RESOURCE_EXHAUSTED, so that the caller can tell it from a program that cannot run), or for
// the program itself.
absl::Status StartError(const char* path, int err) {
  std::string text = absl::StrCat("fork/exec ", path, ": ", sys::Reason(err));
  if (err == EAGAIN || err == ENOMEM || err == EMFILE || err == ENFILE) {
    return absl::ResourceExhaustedError(text);
  }
  return absl::UnknownError(text);
}

// A pipe that could not be had.
absl::Status PipeError(int err) {
  std::string text = absl::StrCat("pipe: ", sys::Reason(err));
  if (err == EMFILE || err == ENFILE) return absl::ResourceExhaustedError(text);
  return absl::InternalError(text);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// PATH lookup for a name without "/".
absl::StatusOr<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  if (!name.empty() && path != nullptr) {
    for (absl::string_view dir : absl::StrSplit(path, ':')) {
      std::string candidate = absl::StrCat(dir.empty() ? "." : dir, "/", name);
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  return absl::NotFoundError(
      absl::StrCat("exec: \"", name, "\": executable file not found in $PATH"));
}

std::string SignalName(int sig) {
  const char* s = strsignal(sig);
  std::string name = s ? s : absl::StrCat("signal ", sig);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
    name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

absl::Status WaitStatusError(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      if (info.si_status == 0) return absl::OkStatus();
      return absl::UnknownError(absl::StrCat("exit status ", info.si_status));
    case CLD_DUMPED:
      return absl::UnknownError(
          absl::StrCat("signal: ", SignalName(info.si_status), " (core dumped)"));
    default:
      return absl::UnknownError(absl::StrCat("signal: ", SignalName(info.si_status)));
  }
}

// Waits for the child to end and reaps it.
siginfo_t Reap(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
  }
  return info;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A started child: its pid, and a pidfd for it (-1 if the kernel gave none).
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
};

// Signals a library of ours may ignore, which the child gets back at their default action
// (caught ones are reset to the default in the child before exec, like exec itself does).
constexpr int kDefaulted[] = {SIGPIPE, SIGXFSZ, SIGHUP,  SIGINT, SIGQUIT,
                              SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD};

// The portable start: posix_spawn, then a pidfd for the child.
absl::StatusOr<Child> PosixSpawn(const char* path, char* const* argv, int out_w, int err_w) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w, 2);
  // Whatever else is open without close-on-exec stays with us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, defaulted;
  sigemptyset(&none);
  sigemptyset(&defaulted);
  for (int sig : kDefaulted) sigaddset(&defaulted, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaulted);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  Child child;
  int rc = posix_spawn(&child.pid, path, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return StartError(path, rc);
  child.pidfd = PidfdOpen(child.pid);
  return child;
}

// The fast start (x86-64, Linux 5.9 and later): clone3 in the manner of vfork, on a stack in the
// calling frame, with CLONE_CLEAR_SIGHAND and the pidfd from the clone itself. Next to
// posix_spawn it saves, on every run: mapping and unmapping a child stack (and the TLB
// shootdown that goes with unmapping in a process whose threads run on the other CPU), glibc's
// descriptor-limit check of each file action, the separate pidfd_open, and in the child, while
// the parent waits, one sigaction read per signal to find the caught ones (the kernel resets
// them).

// What the child needs, all prepared by the parent: the child allocates nothing.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  int out_w, err_w;
  int error;  // errno of the step that failed, set by the child before it exits
};

#if defined(__x86_64__)
// clone3(args, size), then in the child fn(arg) and exit with its result; returns the child's
// pid or -errno. glibc has no clone3 of its own to call.
extern "C" long brantix_clone3(clone_args* args, size_t size, int (*fn)(void*), void* arg);
asm(R"(
    .text
    .globl brantix_clone3
    .hidden brantix_clone3
    .type brantix_clone3, @function
brantix_clone3:
    mov %rdx, %r8
    mov %rcx, %r9
    mov $435, %eax
    syscall
    test %rax, %rax
    jnz 1f
    xor %ebp, %ebp
    mov %r9, %rdi
    call *%r8
    mov %eax, %edi
    mov $60, %eax
    syscall
    hlt
1:  ret
    .size brantix_clone3, .-brantix_clone3
)");
static_assert(SYS_clone3 == 435 && SYS_exit == 60);
constexpr bool kHaveFastStart = true;
#else
constexpr bool kHaveFastStart = false;
#endif

// The kernel's sigaction layout, for raw rt_sigaction calls.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// Inlined into the child: a call of ours there would run instrumented code on the parent's
// thread state, and an exec never returns from it.
__attribute__((always_inline)) inline long RawSyscall(long nr, long a = 0, long b = 0, long c = 0,
                                                      long d = 0) {
  return syscall(nr, a, b, c, d);
}

// The child, on its own stack in the parent's memory while the parent waits for its exec:
// system calls only, nothing instrumented, nothing that takes a lock. The signals the parent
// catches are at their default actions already; the listed ignored ones go back to theirs.
__attribute__((noinline, no_sanitize("address", "undefined", "thread"))) int ChildMain(void* arg) {
  auto* s = static_cast<ChildSetup*>(arg);
  KernelSigaction dfl{};
  for (int sig : kDefaulted) RawSyscall(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8);
  long rc = RawSyscall(SYS_setpgid, 0, 0);
  if (rc == 0) {
    long null = RawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY);
    rc = null < 0 ? null : null == 0 ? 0 : RawSyscall(SYS_dup3, null, 0, 0);
  }
  // The pipe ends are above 2 (the parent makes sure), so none is overwritten here.
  if (rc >= 0) rc = RawSyscall(SYS_dup3, s->out_w, 1, 0);
  if (rc >= 0) rc = RawSyscall(SYS_dup3, s->err_w, 2, 0);
  // Whatever else is open without close-on-exec stays with the parent.
  if (rc >= 0) rc = RawSyscall(SYS_close_range, 3, ~0U, 0);
  if (rc >= 0) {
    uint64_t none = 0;
    rc = RawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);
  }
  if (rc >= 0) {
    RawSyscall(SYS_execve, reinterpret_cast<long>(s->path), reinterpret_cast<long>(s->argv),
               reinterpret_cast<long>(s->envp));
  }
  s->error = errno;
  return 127;
}

// Whether the fast start is used: false once it failed for want of a kernel feature.
std::atomic<bool> fast_start{kHaveFastStart};

// Starts the child with the fast start, or with posix_spawn where that is not available.
absl::StatusOr<Child> StartChild(const char* path, char* const* argv, int out_w, int err_w) {
  if (!fast_start.load(std::memory_order_relaxed)) return PosixSpawn(path, argv, out_w, err_w);
#if defined(__x86_64__)
  // The child's stack lies in this frame: this thread waits while the child uses it (CLONE_VFORK)
  // and nothing is allocated per run or kept per thread.
  constexpr size_t kStackSize = 64 << 10;
  alignas(64) char stack[kStackSize];
  ChildSetup setup{path, argv, environ, out_w, err_w, 0};
  int pidfd = -1;
  clone_args args{};
  args.flags = CLONE_VM | CLONE_VFORK | CLONE_PIDFD | CLONE_CLEAR_SIGHAND;
  args.pidfd = reinterpret_cast<uintptr_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  args.stack = reinterpret_cast<uintptr_t>(stack);
  args.stack_size = kStackSize;
  // Nothing is delivered to the child before it leads its own group with an emptied mask.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  long pid = brantix_clone3(&args, sizeof args, ChildMain, &setup);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    int error = static_cast<int>(-pid);
    if (error == ENOSYS || error == EINVAL || error == E2BIG || error == EPERM) {
      fast_start = false;  // an older kernel, or a filter that refuses clone3
      return PosixSpawn(path, argv, out_w, err_w);
    }
    return StartError(path, error);
  }
  if (setup.error != 0) {
    Reap(static_cast<pid_t>(pid));  // it has exited without reaching exec
    close(pidfd);
    if (setup.error == ENOSYS) {  // close_range missing: an older kernel
      fast_start = false;
      return PosixSpawn(path, argv, out_w, err_w);
    }
    return StartError(path, setup.error);
  }
  return Child{static_cast<pid_t>(pid), pidfd};
#else
  return PosixSpawn(path, argv, out_w, err_w);
#endif
}

// Spawns the child as the leader of a new process group, stdin from /dev/null, stdout and stderr
// on the given pipe ends. Returns the child or the start error.
absl::StatusOr<Child> Spawn(const std::string& path, const std::string& argv0,
                            const std::vector<std::string>& args, int out_w, int err_w) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return StartChild(path.c_str(), argv.data(), out_w, err_w);
}

// Drains the child's two pipes until both end, watching the context and the child's exit.
class Watch {
 public:
  Watch(const Child& child, int out_r, int err_r, const ctx::CtxPtr& ct)
      : pid_(child.pid), pidfd_(child.pidfd), ct_(ct) {
    out_.Reset(out_r);
    err_.Reset(err_r);
  }

  // Returns the child's wait status error once it has been reaped.
  absl::Status Run(std::string& out_buf, std::string& err_buf) {
    {
      // A cancellation kills the group from the cancelling thread; the pipes and the pidfd then
      // wake the poll. Unregistered before the child is reaped, so its group id stays ours.
      ctx::OnDone kill(ct_, [this] { Kill(); });
      Follow(out_buf, err_buf);
    }
    out_.Reset();
    err_.Reset();
    return WaitStatusError(Reap(pid_));
  }

  // Whether standard output passed its cap (the group was then killed).
  bool overflowed() const { return overflow_; }

 private:
  void Kill() {
    killpg(pid_, SIGKILL);
    killed_ = true;
  }

  void Follow(std::string& out_buf, std::string& err_buf) {
    std::optional<Clock::time_point> pipe_deadline;
    bool group_killed = false;
    while (!exited_ || out_.get() >= 0 || err_.get() >= 0) {
      if (!killed_ && !ct_->Err().ok()) Kill();
      if (exited_ && !pipe_deadline) pipe_deadline = Clock::now() + kPipeGrace;
      if (pipe_deadline && Clock::now() >= *pipe_deadline) {
        if (group_killed) break;  // something outside the group holds the pipes: give up on them
        killpg(pid_, SIGKILL);    // leftovers of the group that hold the pipes
        group_killed = true;
        pipe_deadline = Clock::now() + kPipeGrace;
      }

      pollfd fds[4];
      int n = 0;
      int out_i = -1, err_i = -1, pid_i = -1;
      if (out_.get() >= 0) {
        out_i = n;
        fds[n++] = {out_.get(), POLLIN, 0};
      }
      if (err_.get() >= 0) {
        err_i = n;
        fds[n++] = {err_.get(), POLLIN, 0};
      }
      if (!exited_ && pidfd_.get() >= 0) {
        pid_i = n;
        fds[n++] = {pidfd_.get(), POLLIN, 0};
      }

      int timeout = PollTimeout(pipe_deadline);
      int rc = poll(fds, static_cast<nfds_t>(n), timeout);
      if (rc < 0 && errno != EINTR) {
        // Cannot watch any more: leave nothing running behind the wait below.
        killpg(pid_, SIGKILL);
        break;
      }
      if (rc <= 0) {
        if (!exited_ && pidfd_.get() < 0) CheckExited();
        continue;
      }
      if (out_i >= 0 && fds[out_i].revents && !Drain(out_, out_buf, kMaxStdout)) {
        // Past the cap: stop the program rather than hold its output.
        out_.Reset();
        Kill();
        overflow_ = true;
      }
      if (err_i >= 0 && fds[err_i].revents) DrainTail(err_, err_buf);
      if (pid_i >= 0 && fds[pid_i].revents) CheckExited();
    }
  }

  int PollTimeout(const std::optional<Clock::time_point>& pipe_deadline) {
    auto now = Clock::now();
    Clock::time_point until = Clock::time_point::max();
    if (!killed_ && ct_->Deadline()) until = std::min(until, *ct_->Deadline());
    if (pipe_deadline) until = std::min(until, *pipe_deadline);
    if (!exited_ && pidfd_.get() < 0) until = std::min(until, now + std::chrono::milliseconds(10));
    if (until == Clock::time_point::max()) return -1;
    if (until <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
  }

  // Notes the child's end but leaves it a zombie, so that its pid (and so its group id) cannot
  // be reused while we may still signal the group.
  void CheckExited() {
    siginfo_t info{};
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
        info.si_pid == pid_) {
      exited_ = true;
    }
  }

  // Appends what the pipe holds to `buf`; false once `buf` would pass `cap` (it then holds the
  // first `cap` bytes).
  static bool Drain(Fd& fd, std::string& buf, size_t cap) {
    char chunk[65536];
    for (;;) {
      ssize_t n = read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        if (buf.size() + static_cast<size_t>(n) > cap) {
          buf.append(chunk, cap - buf.size());
          return false;
        }
        buf.append(chunk, static_cast<size_t>(n));
        if (n < static_cast<ssize_t>(sizeof chunk)) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      fd.Reset();  // end of stream or a read error
      return true;
    }
  }

  // Drains the pipe keeping only the last kMaxStderr bytes of everything read.
  static void DrainTail(Fd& fd, std::string& buf) {
    Drain(fd, buf, SIZE_MAX);
    if (buf.size() > 2 * kMaxStderr) buf.erase(0, buf.size() - kMaxStderr);
  }

  const pid_t pid_;
  Fd pidfd_;
  Fd out_, err_;
  const ctx::CtxPtr& ct_;
  bool exited_ = false;
  std::atomic<bool> killed_{false};  // also set by a cancelling thread
  bool overflow_ = false;
};

// `fd`, moved above the standard descriptors if it is one of them (only when the agent was
// started with some of them closed).
int AboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fd;
  close(fd);
  return moved;
}

bool HoldsNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

void UsePortableStart(bool on) { fast_start = kHaveFastStart && !on; }

Output ExecProxyWithTimeout(const ctx::CtxPtr& ctx, Clock::duration timeout,
                            const std::string& exeCommand,
                            const std::vector<std::string>& cmdConfig, obs::Observer& observer,
                            std::string_view kind) {
  std::string out_buf, err_buf;
  bool spawned = false, overflowed = false;
  observer.ProgramStarted(kind);
  auto [ct, cancel] = ctx::WithTimeout(ctx, timeout);
  struct Release {
    ctx::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  logx::Log().Debug("exec command", {logx::String("exeCommand", exeCommand),
                                     logx::Strings("cmdConfig", cmdConfig)});

  absl::Status run_err = ct->Err();
  if (run_err.ok()) {
    absl::StatusOr<std::string> path = LookPath(exeCommand);
    if (!path.ok()) {
      run_err = path.status();
    } else if (HoldsNul(*path) || std::any_of(cmdConfig.begin(), cmdConfig.end(), HoldsNul)) {
      run_err = absl::UnknownError(absl::StrCat("fork/exec ", *path, ": ", sys::Reason(EINVAL)));
    } else {
      int out_p[2], err_p[2];
      if (pipe2(out_p, O_CLOEXEC) != 0) {
        run_err = PipeError(errno);
      } else if (pipe2(err_p, O_CLOEXEC) != 0) {
        run_err = PipeError(errno);
        close(out_p[0]);
        close(out_p[1]);
      } else {
        // The child puts the write ends at 1 and 2: neither may be one of 0, 1 or 2 itself.
        out_p[1] = AboveStdio(out_p[1]);
        err_p[1] = AboveStdio(err_p[1]);
        absl::StatusOr<Child> child = Spawn(*path, exeCommand, cmdConfig, out_p[1], err_p[1]);
        close(out_p[1]);
        close(err_p[1]);
        fcntl(out_p[0], F_SETFL, O_NONBLOCK);
        fcntl(err_p[0], F_SETFL, O_NONBLOCK);
        if (!child.ok()) {
          close(out_p[0]);
          close(err_p[0]);
          run_err = child.status();
        } else {
          spawned = true;
          Watch watch(*child, out_p[0], err_p[0], ct);
          run_err = watch.Run(out_buf, err_buf);
          if (err_buf.size() > kMaxStderr) err_buf.erase(0, err_buf.size() - kMaxStderr);
          if (watch.overflowed()) {
            overflowed = true;
            run_err =
                absl::OutOfRangeError(absl::StrCat("standard output of ", *path, " passed the ",
                                                   kMaxStdout >> 20, " MiB cap: program killed"));
          }
        }
      }
    }
  }
  absl::Status ct_err = ct->Err();
  // A failure's entry shows why the program said it failed: the end of its standard error, cut
  // where a character begins.
  std::string_view tail(err_buf);
  if (tail.size() > kLoggedStderr) {
    tail.remove_prefix(tail.size() - kLoggedStderr);
    while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) {
      tail.remove_prefix(1);
    }
  }
  if (ct_err.code() == absl::StatusCode::kDeadlineExceeded) {
    observer.ProgramEnded(kind, "deadline");
    logx::Log().Error("exec command timeout", {logx::String("exeCommand", exeCommand),
                                               logx::Strings("cmdConfig", cmdConfig),
                                               logx::Error(ct_err), logx::String("stderr", tail)});
    return {std::move(err_buf), ct_err};
  }
  if (!run_err.ok()) {
    observer.ProgramEnded(kind, !ct_err.ok() ? "cancelled"
                                : overflowed ? "output_cap"
                                : !spawned   ? "start_failed"
                                : absl::StartsWith(run_err.message(), "exit status") ? "exit_status"
                                                                                     : "signal");
    logx::Log().Error("exec command fail", {logx::String("execCommand", exeCommand),
                                            logx::Strings("cmdConfig", cmdConfig),
                                            logx::Error(run_err), logx::String("stderr", tail)});
    return {std::move(err_buf), run_err};
  }
  observer.ProgramEnded(kind, "ok");
  logx::Log().Debug("exec command finish", {logx::String("result", out_buf)});
  return {std::move(out_buf), absl::OkStatus()};
}

}  // namespace brantix::cmd_client
