#pragma once

#include <signal.h>
#include <sys/types.h>

#include "absl/status/statusor.h"

namespace brantix::cmd_client {

// A started child: its pid, and a pidfd for it (-1 if the kernel gave none).
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
};

// How programs are started.
enum class Start {
  kFast,      // a vfork-style clone3 on x86-64, Linux 5.9 and later (see start_x86_64.cpp)
  kPortable,  // posix_spawn, then pidfd_open
};

// Starts the program at `path` with `argv` as the leader of a process group of its own: standard
// input from /dev/null, standard output and error on `out_w` and `err_w` (both above 2), an
// empty signal mask, the default action for every signal the agent catches and for those
// kDefaulted lists, and no descriptor but the three. With the fast start where it is available;
// when the kernel or a seccomp filter refuses it, with the portable start from then on (the
// switch is logged once). Errors read "fork/exec PATH: reason"; RESOURCE_EXHAUSTED when the
// system had no process, memory or descriptor to give.
// `envp` is its environment (null: the agent's own).
absl::StatusOr<Child> StartChild(const char* path, char* const* argv, int out_w, int err_w,
                                 char* const* envp = nullptr);

// Which start new programs get, and a choice of it (tests and benchmarks; a fast start that is
// not available stays portable).
Start CurrentStart();
void UseStart(Start start);

// Waits for `pid` to end and reaps it.
siginfo_t Reap(pid_t pid);

// The error of a start that failed with `err`.
absl::Status StartError(const char* path, int err);

// Signals a library of ours may ignore, which the child gets back at their default action
// (caught ones are reset to the default in the child before exec, like exec itself does).
inline constexpr int kDefaulted[] = {SIGPIPE, SIGXFSZ, SIGHUP,  SIGINT, SIGQUIT,
                                     SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD};

}  // namespace brantix::cmd_client
