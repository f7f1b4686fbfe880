#include "pkg/cmd_client/start.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "absl/strings/str_cat.h"
#include "pkg/cmd_client/start_internal.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/errors.h"

extern char** environ;

namespace brantix::cmd_client {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The portable start: posix_spawn, then a pidfd for the child.
absl::StatusOr<Child> PosixSpawn(const char* path, char* const* argv, char* const* envp, int out_w,
                                 int err_w) {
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
  int rc = posix_spawn(&child.pid, path, &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return StartError(path, rc);
  child.pidfd = PidfdOpen(child.pid);
  return child;
}

// Whether the fast start is used: false once it was refused for want of a kernel feature.
std::atomic<bool> fast_start{internal::kHaveFastStart};

}  // namespace

absl::Status StartError(const char* path, int err) {
  std::string text = absl::StrCat("fork/exec ", path, ": ", sys::Reason(err));
  // The usual cause: a script without its interpreter line.
  if (err == ENOEXEC) absl::StrAppend(&text, " (a script needs a #! line)");
  if (err == EAGAIN || err == ENOMEM || err == EMFILE || err == ENFILE) {
    return absl::ResourceExhaustedError(text);
  }
  return absl::UnknownError(text);
}

siginfo_t Reap(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
  }
  return info;
}

absl::StatusOr<Child> StartChild(const char* path, char* const* argv, int out_w, int err_w,
                                 char* const* envp) {
  if (envp == nullptr) envp = environ;
  if (fast_start.load(std::memory_order_relaxed)) {
    bool unsupported = false;
    absl::StatusOr<Child> child = internal::FastStart(path, argv, envp, out_w, err_w, &unsupported);
    if (!unsupported) return child;
    // Once, for the whole process: the kernel or its filter will not change its mind.
    if (fast_start.exchange(false)) {
      logx::Log().Info("programs start by posix_spawn from now on", {logx::Error(child.status())});
    }
  }
  return PosixSpawn(path, argv, envp, out_w, err_w);
}

Start CurrentStart() {
  return fast_start.load(std::memory_order_relaxed) ? Start::kFast : Start::kPortable;
}

void UseStart(Start start) { fast_start = internal::kHaveFastStart && start == Start::kFast; }

}  // namespace brantix::cmd_client
