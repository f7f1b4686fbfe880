// The fast start (x86-64, Linux 5.9 and later): clone3 in the manner of vfork, on a stack in the
// calling frame, with CLONE_CLEAR_SIGHAND and the pidfd from the clone itself. Next to
// posix_spawn it saves, on every run: mapping and unmapping a child stack (and the TLB
// shootdown that goes with unmapping in a process whose threads run on the other CPU), glibc's
// descriptor-limit check of each file action, the separate pidfd_open, and in the child, while
// the parent waits, one sigaction read per signal to find the caught ones (the kernel resets
// them). bench/spawn_bench.cpp (BM_FastAgainstPortableStart) measures the two side by side.

#include <fcntl.h>
#include <linux/sched.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "pkg/cmd_client/start_internal.h"
#include "pkg/sys/errors.h"

extern char** environ;

namespace brantix::cmd_client::internal {
namespace {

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
constexpr bool kBuilt = true;
#else
constexpr bool kBuilt = false;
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

}  // namespace

const bool kHaveFastStart = kBuilt;

absl::StatusOr<Child> FastStart(const char* path, char* const* argv, char* const* envp, int out_w,
                                int err_w, bool* unsupported) {
#if defined(__x86_64__)
  // The child's stack lies in this frame: this thread waits while the child uses it (CLONE_VFORK)
  // and nothing is allocated per run or kept per thread.
  constexpr size_t kStackSize = 64 << 10;
  alignas(64) char stack[kStackSize];
  ChildSetup setup{path, argv, envp, out_w, err_w, 0};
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
      *unsupported = true;  // an older kernel, or a filter that refuses clone3
      return absl::UnavailableError("clone3: " + sys::Reason(error));
    }
    return StartError(path, error);
  }
  if (setup.error != 0) {
    Reap(static_cast<pid_t>(pid));  // it has exited without reaching exec
    close(pidfd);
    if (setup.error == ENOSYS) {  // close_range missing: an older kernel
      *unsupported = true;
      return absl::UnavailableError("close_range: " + sys::Reason(setup.error));
    }
    return StartError(path, setup.error);
  }
  return Child{static_cast<pid_t>(pid), pidfd};
#else
  *unsupported = true;
  return absl::UnimplementedError("no fast start on this architecture");
#endif
}

}  // namespace brantix::cmd_client::internal
