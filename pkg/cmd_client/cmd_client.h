#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "pkg/ctx/context.h"
#include "pkg/obs/obs.h"
#include "pkg/sys/start_gate.h"

namespace brantix::cmd_client {

// What a run gives back: on success the program's standard output and an OK error; otherwise
// what it wrote to standard error and the reason.
struct Output {
  std::string bytes;
  absl::Status err;
  // On a failure, what the program wrote on standard output before it ended (bytes holds its
  // standard error then).
  std::string out_on_failure = {};
};

// While it lives, every program this thread starts gets these variables besides the agent's own
// environment (each replacing one of the same name): a control call's ids for its programs.
class CallEnvironment {
 public:
  explicit CallEnvironment(std::vector<std::pair<std::string, std::string>> vars);
  ~CallEnvironment();
  CallEnvironment(const CallEnvironment&) = delete;
  CallEnvironment& operator=(const CallEnvironment&) = delete;

  // The innermost one open on this thread, or null.
  static const CallEnvironment* Current();
  const std::vector<std::pair<std::string, std::string>>& vars() const { return vars_; }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
  const CallEnvironment* outer_;
};

// The exit status a failure of a program that exited carries (1 for "exit status 1"); none for
// every other failure (a signal, the deadline, a start that failed).
std::optional<int> ExitStatusOf(const absl::Status& err);

// A failed run in one line, at most `max` bytes of valid UTF-8: its error and each line the
// program wrote on standard error ("exit status 1: error: Failed to ...; error: why"), for an
// answer or a status that shows it (a program often says what failed first and why next).
std::string FailureText(const Output& out, size_t max = 512);
absl::Status WithExitStatus(absl::Status err, int status);

// Runs `exeCommand` with the arguments `cmdConfig`, without a shell, under a deadline `timeout`
// from now (sooner if `ctx` ends sooner). A name without "/" is looked up in PATH. Standard input
// is /dev/null; standard output and standard error are captured separately.
//
// At most kMaxStdout bytes of standard output are kept: a program that writes more is killed with
// its process group and the run fails with an error naming the cap. Of standard error the last
// kMaxStderr bytes are kept (the end is where a failing program says why). An argument holding a
// NUL byte is refused before anything runs, as exec itself would: "fork/exec PROGRAM: invalid
// argument".
//
// The child leads a process group of its own. When the deadline passes or `ctx` is cancelled the
// whole group is killed. After the child has ended, processes it left behind that still hold its
// output pipes get a short grace to let go and are then killed too, so a run never outlives its
// child by more than that grace. The child is always reaped.
//
// `observer` hears of the run as a program of `kind`: its start, and its end as "ok",
// "exit_status", "signal", "deadline", "cancelled", "output_cap" or "start_failed". The failure's
// log entry carries the last 4 KiB of standard error under "stderr".
//
// With a `gate`, the program starts only through it: once the gate is closed the run fails,
// nothing started, with UNAVAILABLE "the agent is stopping".
Output ExecProxyWithTimeout(const ctx::CtxPtr& ctx, std::chrono::steady_clock::duration timeout,
                            const std::string& exeCommand,
                            const std::vector<std::string>& cmdConfig,
                            obs::Observer& observer = obs::NoObserver(),
                            std::string_view kind = "program", sys::StartGate* gate = nullptr);

// Programs this thread has started (their process made), since it began: a caller that compares
// the count before and after a piece of work knows whether the work ran anything.
uint64_t StartedOnThisThread();

// What runs programs for the agent's parts: the seam where tests put a runner that scripts
// outcomes without processes.
class Runner {
 public:
  virtual ~Runner() = default;
  // As ExecProxyWithTimeout, the run counted as a program of `kind`.
  virtual Output Run(const ctx::CtxPtr& ctx, std::chrono::steady_clock::duration timeout,
                     const std::string& program, const std::vector<std::string>& args,
                     std::string_view kind) = 0;
};

// The runner of real processes: ExecProxyWithTimeout, each run told to `observer`, each start
// through `gate` when there is one.
class ProcessRunner final : public Runner {
 public:
  explicit ProcessRunner(obs::Observer& observer = obs::NoObserver(),
                         sys::StartGate* gate = nullptr)
      : observer_(observer), gate_(gate) {}
  Output Run(const ctx::CtxPtr& ctx, std::chrono::steady_clock::duration timeout,
             const std::string& program, const std::vector<std::string>& args,
             std::string_view kind) override;

 private:
  obs::Observer& observer_;
  sys::StartGate* const gate_;
};

inline constexpr size_t kMaxStdout = 16 << 20;
inline constexpr size_t kMaxStderr = 64 << 10;
// How much of standard error a failure's log entry shows.
inline constexpr size_t kLoggedStderr = 4 << 10;

// How long the pipes may stay open after the child has ended.
inline constexpr std::chrono::milliseconds kPipeGrace{200};

}  // namespace brantix::cmd_client
