/*
 * Runs a program with a deadline and returns its output with a status. ExecProxyWithTimeout finds
 * the program, makes two pipes, starts the child through Spawn and lets Follow collect what it
 * writes, then reports the outcome to the observer and the log. An exit status travels as a
 * payload on the returned error, written by WithExitStatus and read by ExitStatusOf. Extra
 * environment variables come from the innermost CallEnvironment on the calling thread, so they
 * reach Spawn without being passed along.
 */
#include "pkg/cmd_client/cmd_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "absl/strings/cord.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "pkg/cmd_client/start.h"
#include "pkg/cmd_client/watch.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/utf8.h"

extern char** environ;

namespace brantix::cmd_client {

namespace {
constexpr char kExitStatusPayload[] = "brantix.exit-status";
}  // namespace

namespace {
thread_local const CallEnvironment* current_environment = nullptr;
}  // namespace

// Scopes nest as a stack through outer_: the newest is current, and its destructor brings back the
// one before. They must therefore end in reverse order, on the thread that made them. An inner
// scope hides the outer one's variables and does not add to them.
CallEnvironment::CallEnvironment(std::vector<std::pair<std::string, std::string>> vars)
    : vars_(std::move(vars)), outer_(current_environment) {
  current_environment = this;
}
CallEnvironment::~CallEnvironment() { current_environment = outer_; }
const CallEnvironment* CallEnvironment::Current() { return current_environment; }

absl::Status WithExitStatus(absl::Status err, int status) {
  // A payload sticks only to an error: on an OK status SetPayload does nothing.
  err.SetPayload(kExitStatusPayload, absl::Cord(std::to_string(status)));
  return err;
}

// The error's message followed by the non-blank output lines: "exit status 1" with output
// "a\n\nb\n" gives "exit status 1: a; b". Joining stops once the text is past `max`, so a large
// output is not copied whole just to be clipped.
std::string FailureText(const Output& out, size_t max) {
  std::string text(out.err.message());
  const char* sep = ": ";
  for (absl::string_view line : absl::StrSplit(out.bytes, '\n', absl::SkipWhitespace())) {
    absl::StrAppend(&text, sep, absl::StripAsciiWhitespace(line));
    sep = "; ";
    if (text.size() > max) break;
  }
  return sys::ToValidUtf8(sys::Clip(text, max));
}

std::optional<int> ExitStatusOf(const absl::Status& err) {
  absl::optional<absl::Cord> p = err.GetPayload(kExitStatusPayload);
  int v = 0;
  // No payload, or one that is not a number, means that no exit status is known.
  if (!p || !absl::SimpleAtoi(std::string(*p), &v)) return std::nullopt;
  return v;
}
namespace {

using Clock = std::chrono::steady_clock;

// A pipe that could not be had.
absl::Status PipeError(int err) {
  std::string text = absl::StrCat("pipe: ", sys::Reason(err));
  // The process or the whole system is out of descriptors, a shortage that may pass, so it gets a
  // code of its own.
  if (err == EMFILE || err == ENFILE) return absl::ResourceExhaustedError(text);
  return absl::InternalError(text);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// PATH lookup for a name without "/".
absl::StatusOr<std::string> LookPath(const std::string& name) {
  // A path is taken as it stands, unchecked; if it cannot be run, the start reports it.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  if (!name.empty() && path != nullptr) {
    for (absl::string_view dir : absl::StrSplit(path, ':')) {
      // An empty element of PATH stands for the current directory.
      std::string candidate = absl::StrCat(dir.empty() ? "." : dir, "/", name);
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  return absl::NotFoundError(
      absl::StrCat("exec: \"", name, "\": executable file not found in $PATH"));
}

// Spawns the child as the leader of a new process group, stdin from /dev/null, stdout and stderr
// on the given pipe ends. Returns the child or the start error.
absl::StatusOr<Child> Spawn(const std::string& path, const std::string& argv0,
                            const std::vector<std::string>& args, int out_w, int err_w) {
  // The array borrows the strings' own storage, so `argv0` and `args` must stay unchanged until
  // StartChild returns. The two extra places are for argv0 and the closing null.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const CallEnvironment* extra = CallEnvironment::Current();
  if (extra == nullptr || extra->vars().empty()) {
    return StartChild(path.c_str(), argv.data(), out_w, err_w);
  }
  // The agent's environment without the names given, then the given ones.
  std::vector<std::string> added;
  // Filled completely before pointers into it are taken below, as a vector that grows moves its
  // strings and would leave those pointers dangling.
  for (const auto& [name, value] : extra->vars()) added.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : extra->vars()) {
      // The "=" must follow right after the name: a given "PATH" replaces "PATH=/bin" but leaves
      // "PATHEXT=x" alone. The size test comes first and keeps the index within the entry.
      replaced |= entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                  entry[name.size()] == '=';
    }
    if (!replaced) envp.push_back(*e);
  }
  for (std::string& a : added) envp.push_back(a.data());
  envp.push_back(nullptr);
  return StartChild(path.c_str(), argv.data(), out_w, err_w, envp.data());
}

// `fd`, moved above the standard descriptors if it is one of them (only when the agent was
// started with some of them closed).
int AboveStdio(int fd) {
  if (fd > 2) return fd;
  // Takes the lowest free descriptor from 3 up and keeps close-on-exec, which a plain dup would
  // lose.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fd;
  close(fd);
  return moved;
}

// A pipe for a child's output. The child puts the write end at 1 or 2: it is never one of 0, 1
// or 2 itself.
struct Pipe {
  sys::Fd read, write;
};
absl::StatusOr<Pipe> MakePipe() {
  int p[2];
  // Close-on-exec is set as the pipe is made, so a child that another thread starts at that moment
  // cannot inherit an end and hold the pipe open.
  if (pipe2(p, O_CLOEXEC) != 0) return PipeError(errno);
  return Pipe{sys::Fd(p[0]), sys::Fd(AboveStdio(p[1]))};
}

// Arguments reach the program as C strings, so one with a NUL inside would be cut short there
// without notice.
bool HoldsNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Counts the children started by this thread; a caller can compare the count before and after a
// piece of work to see whether it started any.
thread_local uint64_t started_here = 0;

}  // namespace

uint64_t StartedOnThisThread() { return started_here; }

// Each call reports one ProgramStarted and one ProgramEnded, also when nothing could be started.
// On success the result carries standard output; on failure it carries standard error first, with
// standard output as a third value unless the deadline passed.
Output ExecProxyWithTimeout(const ctx::CtxPtr& ctx, Clock::duration timeout,
                            const std::string& exeCommand,
                            const std::vector<std::string>& cmdConfig, obs::Observer& observer,
                            std::string_view kind, sys::StartGate* gate) {
  std::string out_buf, err_buf;
  bool spawned = false, overflowed = false;
  observer.ProgramStarted(kind);
  auto [ct, cancel] = ctx::WithTimeout(ctx, timeout);
  // Cancels the derived context on every way out, and so ends its timeout.
  struct Release {
    ctx::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  logx::Log().Debug("exec command", {logx::String("exeCommand", exeCommand),
                                     logx::Strings("cmdConfig", cmdConfig)});

  // If the context has already ended, nothing is looked up or started.
  absl::Status run_err = ct->Err();
  if (run_err.ok()) {
    absl::StatusOr<std::string> path = LookPath(exeCommand);
    if (!path.ok()) {
      run_err = path.status();
    } else if (HoldsNul(*path) || std::any_of(cmdConfig.begin(), cmdConfig.end(), HoldsNul)) {
      run_err = absl::UnknownError(absl::StrCat("fork/exec ", *path, ": ", sys::Reason(EINVAL)));
    } else {
      // The second pipe is tried only if the first was made; otherwise it takes over the first
      // one's error.
      absl::StatusOr<Pipe> out = MakePipe(), err = out.ok() ? MakePipe() : out.status();
      if (!out.ok() || !err.ok()) {
        run_err = (out.ok() ? err : out).status();
      } else {
        // This status stands if the gate refuses entry. The gate is held only while the child is
        // being started, not while it runs.
        absl::StatusOr<Child> child = absl::UnavailableError(sys::kStopping);
        if (gate == nullptr || gate->Enter()) {
          child = Spawn(*path, exeCommand, cmdConfig, out->write.get(), err->write.get());
          if (gate != nullptr) gate->Leave();
        }
        // Only the child holds the write ends now: its end of output is the pipes' end.
        out->write.Reset();
        err->write.Reset();
        // A read from an empty pipe then returns at once, so a quiet stream cannot hold up the
        // other one or the deadline.
        fcntl(out->read.get(), F_SETFL, O_NONBLOCK);
        fcntl(err->read.get(), F_SETFL, O_NONBLOCK);
        if (!child.ok()) {
          run_err = child.status();
        } else {
          spawned = true;
          ++started_here;
          run_err = Follow(*child, out->read.Release(), err->read.Release(), ct, out_buf, err_buf,
                           &overflowed);
          // The end is kept, as a program's last words usually say why it failed.
          if (err_buf.size() > kMaxStderr) err_buf.erase(0, err_buf.size() - kMaxStderr);
          // Replaces whatever Follow returned, so the caller learns of the cap and not just of a
          // killed program.
          if (overflowed) {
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
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If the cut falls after the first byte
    // of E2 82 AC, then 82 and AC are dropped too.
    while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) {
      tail.remove_prefix(1);
    }
  }
  // Tested before run_err: once the deadline has passed the call counts as timed out, even if the
  // program ended well, and its standard output is not returned.
  if (ct_err.code() == absl::StatusCode::kDeadlineExceeded) {
    observer.ProgramEnded(kind, "deadline");
    logx::Log().Refused(
        "exec command timeout",
        {logx::String("exeCommand", exeCommand), logx::Strings("cmdConfig", cmdConfig),
         logx::Error(ct_err), logx::String("stderr", tail)});
    return {std::move(err_buf), ct_err};
  }
  if (!run_err.ok()) {
    // The order matters: a cancelled or over-long program may also have been killed, and would
    // otherwise be reported as "signal". That last case is a program that started but left no exit
    // status.
    observer.ProgramEnded(kind, !ct_err.ok()            ? "cancelled"
                                : overflowed            ? "output_cap"
                                : !spawned              ? "start_failed"
                                : ExitStatusOf(run_err) ? "exit_status"
                                                        : "signal");
    if (std::optional<int> code = ExitStatusOf(run_err)) {
      // For the audit trail; the log has it already, in the entry just below.
      logx::CallNotes::Note("exitStatus", std::to_string(*code), /*in_call_entry=*/false);
    }
    logx::Log().Refused("exec command fail", {logx::String("execCommand", exeCommand),
                                              logx::Strings("cmdConfig", cmdConfig),
                                              logx::Error(run_err), logx::String("stderr", tail)});
    return {std::move(err_buf), run_err, std::move(out_buf)};
  }
  observer.ProgramEnded(kind, "ok");
  logx::Log().Debug("exec command finish", {logx::String("result", out_buf)});
  return {std::move(out_buf), absl::OkStatus()};
}

Output ProcessRunner::Run(const ctx::CtxPtr& ctx, std::chrono::steady_clock::duration timeout,
                          const std::string& program, const std::vector<std::string>& args,
                          std::string_view kind) {
  return ExecProxyWithTimeout(ctx, timeout, program, args, observer_, kind, gate_);
}

}  // namespace brantix::cmd_client
