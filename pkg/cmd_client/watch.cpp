#include "pkg/cmd_client/watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "absl/strings/str_cat.h"
#include "pkg/cmd_client/cmd_client.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/fd.h"

namespace brantix::cmd_client {
namespace {

using Clock = std::chrono::steady_clock;

using sys::Fd;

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
      return WithExitStatus(absl::UnknownError(absl::StrCat("exit status ", info.si_status)),
                            info.si_status);
    case CLD_DUMPED:
      return absl::UnknownError(
          absl::StrCat("signal: ", SignalName(info.si_status), " (core dumped)"));
    default:
      return absl::UnknownError(absl::StrCat("signal: ", SignalName(info.si_status)));
  }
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
      if (exited_ && !pipe_deadline) pipe_deadline = sys::SteadyNow() + kPipeGrace;
      if (pipe_deadline && sys::SteadyNow() >= *pipe_deadline) {
        if (group_killed) break;  // something outside the group holds the pipes: give up on them
        killpg(pid_, SIGKILL);    // leftovers of the group that hold the pipes
        group_killed = true;
        pipe_deadline = sys::SteadyNow() + kPipeGrace;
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
    auto now = sys::SteadyNow();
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

}  // namespace

absl::Status Follow(const Child& child, int out_r, int err_r, const ctx::CtxPtr& ct,
                    std::string& out, std::string& err, bool* overflowed) {
  Watch watch(child, out_r, err_r, ct);
  absl::Status status = watch.Run(out, err);
  *overflowed = watch.overflowed();
  return status;
}

}  // namespace brantix::cmd_client
