#include "pkg/cmd_client/cmd_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Spawns the child as the leader of a new process group. Returns its pid or the start error.
absl::StatusOr<pid_t> Spawn(const std::string& path, const std::string& argv0,
                            const std::vector<std::string>& args, int out_w, int err_w) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w, 2);
  // Whatever else is open without close-on-exec stays with us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with no signal blocked, and with the default action for the signals a
  // library of ours may ignore (caught ones are reset by exec itself). Resetting all 64 would
  // cost as many system calls in every child.
  sigset_t none, ignored;
  sigemptyset(&none);
  sigemptyset(&ignored);
  for (int sig : {SIGPIPE, SIGXFSZ, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD}) {
    sigaddset(&ignored, sig);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &ignored);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return absl::UnknownError(absl::StrCat("fork/exec ", path, ": ", sys::Reason(rc)));
  return pid;
}

// Drains the child's two pipes until both end, watching the context and the child's exit.
class Watch {
 public:
  Watch(pid_t pid, int out_r, int err_r, const ctx::CtxPtr& ct)
      : pid_(pid), pidfd_(PidfdOpen(pid)), ct_(ct) {
    out_.Reset(out_r);
    err_.Reset(err_r);
  }

  // Returns the child's wait status error once it has been reaped.
  absl::Status Run(std::string& out_buf, std::string& err_buf) {
    std::optional<Clock::time_point> pipe_deadline;
    bool group_killed = false;
    while (!exited_ || out_.get() >= 0 || err_.get() >= 0) {
      if (!killed_ && !ct_->Err().ok()) {
        killpg(pid_, SIGKILL);
        killed_ = true;
      }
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
      // A cancellation only needs to wake us: the loop head asks the context.
      if (!killed_) fds[n++] = {ct_->NotifyFd(), POLLIN, 0};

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
        if (!killed_) killpg(pid_, SIGKILL);
        killed_ = true;
        overflow_ = true;
      }
      if (err_i >= 0 && fds[err_i].revents) DrainTail(err_, err_buf);
      if (pid_i >= 0 && fds[pid_i].revents) CheckExited();
    }
    out_.Reset();
    err_.Reset();
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) < 0 && errno == EINTR) {
    }
    return WaitStatusError(info);
  }

  // Whether standard output passed its cap (the group was then killed).
  bool overflowed() const { return overflow_; }

 private:
  int PollTimeout(const std::optional<Clock::time_point>& pipe_deadline) {
    auto now = Clock::now();
    Clock::time_point until = Clock::time_point::max();
    if (!killed_ && ct_->Deadline()) until = std::min(until, *ct_->Deadline());
    if (pipe_deadline) until = std::min(until, *pipe_deadline);
    if (!killed_ && ct_->NeedsPolling())
      until = std::min(until, now + std::chrono::milliseconds(50));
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
  bool killed_ = false;
  bool overflow_ = false;
};

bool HoldsNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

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
        run_err = absl::InternalError(absl::StrCat("pipe: ", sys::Reason(errno)));
      } else if (pipe2(err_p, O_CLOEXEC) != 0) {
        run_err = absl::InternalError(absl::StrCat("pipe: ", sys::Reason(errno)));
        close(out_p[0]);
        close(out_p[1]);
      } else {
        absl::StatusOr<pid_t> pid = Spawn(*path, exeCommand, cmdConfig, out_p[1], err_p[1]);
        close(out_p[1]);
        close(err_p[1]);
        fcntl(out_p[0], F_SETFL, O_NONBLOCK);
        fcntl(err_p[0], F_SETFL, O_NONBLOCK);
        if (!pid.ok()) {
          close(out_p[0]);
          close(err_p[0]);
          run_err = pid.status();
        } else {
          spawned = true;
          Watch watch(*pid, out_p[0], err_p[0], ct);
          run_err = watch.Run(out_buf, err_buf);
          if (err_buf.size() > kMaxStderr) err_buf.erase(0, err_buf.size() - kMaxStderr);
          if (watch.overflowed()) {
            overflowed = true;
            run_err = absl::ResourceExhaustedError(absl::StrCat("standard output of ", *path,
                                                                " passed the ", kMaxStdout >> 20,
                                                                " MiB cap: program killed"));
          }
        }
      }
    }
  }
  absl::Status ct_err = ct->Err();
  // At debug level a failure's entry shows why the program said it failed.
  const bool with_stderr = logx::Log().Enabled(logx::Level::kDebug);
  std::string_view tail(err_buf);
  if (tail.size() > kLoggedStderr) tail.remove_prefix(tail.size() - kLoggedStderr);
  if (ct_err.code() == absl::StatusCode::kDeadlineExceeded) {
    observer.ProgramEnded(kind, "deadline");
    if (with_stderr) {
      logx::Log().Error(
          "exec command timeout",
          {logx::String("exeCommand", exeCommand), logx::Strings("cmdConfig", cmdConfig),
           logx::Error(ct_err), logx::String("stderr", tail)});
    } else {
      logx::Log().Error("exec command timeout",
                        {logx::String("exeCommand", exeCommand),
                         logx::Strings("cmdConfig", cmdConfig), logx::Error(ct_err)});
    }
    return {std::move(err_buf), ct_err};
  }
  if (!run_err.ok()) {
    observer.ProgramEnded(kind, !ct_err.ok() ? "cancelled"
                                : overflowed ? "output_cap"
                                : !spawned   ? "start_failed"
                                : absl::StartsWith(run_err.message(), "exit status") ? "exit_status"
                                                                                     : "signal");
    if (with_stderr) {
      logx::Log().Error("exec command fail", {logx::String("execCommand", exeCommand),
                                              logx::Strings("cmdConfig", cmdConfig),
                                              logx::Error(run_err), logx::String("stderr", tail)});
    } else {
      logx::Log().Error("exec command fail",
                        {logx::String("execCommand", exeCommand),
                         logx::Strings("cmdConfig", cmdConfig), logx::Error(run_err)});
    }
    return {std::move(err_buf), run_err};
  }
  observer.ProgramEnded(kind, "ok");
  logx::Log().Debug("exec command finish", {logx::String("result", out_buf)});
  return {std::move(out_buf), absl::OkStatus()};
}

}  // namespace brantix::cmd_client
