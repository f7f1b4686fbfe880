/*
 * Runs a program as a child process, the agent's binary unless the options name another, and
 * collects what it writes. The constructor builds the command line, behind the BRANTIX_NS_EXEC
 * wrapper when an option needs it, spawns it and starts a reader thread for each output pipe. The
 * readers append to out_ and err_ under mu_ and signal cv_, on which the WaitFor calls sleep. Wait
 * collects the exit status, and the destructor kills a child that still runs before joining the
 * readers.
 */
#include "testing/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace brantix::testing {

// The build's binary, or the one BRANTIX_AGENT_BINARY names (the package tier: /usr/bin/brantix).
std::string AgentProcess::Binary() {
  const char* installed = std::getenv("BRANTIX_AGENT_BINARY");
  return installed != nullptr && *installed != '\0' ? installed : BRANTIX_BINARY;
}

std::string AgentProcess::CtlBinary() { return BRANTIX_CTL_BINARY; }

// The folders the agent reads or writes on a host, by default.
const char* const kAgentFolders[] = {"/etc/libvirt/qemu",     "/var/run/libvirt/qemu",
                                     "/var/log/libvirt/qemu", "/etc/ssh",
                                     "/opt/brantix/scripts",  "/opt/data",
                                     "/var/lib/brantix"};

AgentProcess::AgentProcess(const Options& opts) {
  std::vector<std::string> argv;
  const bool agent = opts.program.empty();
  const bool own_folders = agent && !opts.host_folders;
  std::string host = opts.host;
  // The variable counts only for an agent run without a host of its own. A host of "real" is not
  // empty, so it keeps the variable out and is then cleared, which drops --host.
  if (const char* made_up = std::getenv("BRANTIX_TEST_HOST"); host.empty() && agent && made_up) {
    host = made_up;
  }
  if (host == "real") host.clear();
  // A scratch folder alone does not bring in the wrapper; with none of these set the program is
  // spawned directly.
  if (own_folders || !host.empty() || !opts.binds.empty() || !opts.cgroup.empty() ||
      !opts.small.empty() || !opts.hung.empty() || opts.nofile > 0 || opts.own_network) {
    argv = {BRANTIX_NS_EXEC, "--scratch", opts.scratch.empty() ? "/tmp" : opts.scratch};
    for (const auto& [src, dst] : opts.binds) {
      argv.push_back("--bind");
      argv.push_back(src + "=" + dst);
    }
    for (const std::string& folder : opts.hung) argv.insert(argv.end(), {"--hung", folder});
    for (const auto& [folder, bytes] : opts.small) {
      argv.insert(argv.end(), {"--small", folder + "=" + std::to_string(bytes)});
    }
    if (own_folders) {
      for (const char* folder : kAgentFolders) argv.insert(argv.end(), {"--empty", folder});
    }
    if (!host.empty()) argv.insert(argv.end(), {"--host", host});
    if (!opts.cgroup.empty()) argv.insert(argv.end(), {"--cgroup", opts.cgroup});
    if (opts.nofile > 0) argv.insert(argv.end(), {"--nofile", std::to_string(opts.nofile)});
    if (opts.own_network) argv.push_back("--net");
    argv.push_back("--");
  }
  argv.push_back(opts.program.empty() ? Binary() : opts.program);
  argv.insert(argv.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> cargv;
  // These pointers lead into argv's strings, so argv must not change before the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of other children, whose copies would delay end of file;
  // the dup2 copies on 1 and 2 do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A child inherits the spawning thread's signal mask, so signals blocked there would stay
  // blocked in the program.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The readers see end of file only once every write end is closed, this process's own included.
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn brantix");
  stdout_held_ = !opts.hold_stdout_after.empty();
  out_reader_ = std::thread([this, fd = out[0], until = opts.hold_stdout_after] {
    // Once `until` has been seen nobody drains the pipe, so a child that keeps writing blocks when
    // it is full, until ReleaseStdout.
    if (!until.empty() && Read(fd, &out_, until)) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !stdout_held_; });
    }
    Read(fd, &out_);
  });
  err_reader_ = std::thread([this, fd = err[0]] { Read(fd, &err_); });
}

AgentProcess::~AgentProcess() {
  if (Wait(std::chrono::milliseconds(0)) == -1) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::milliseconds(10000));
  }
  // A reader still held would never end, and the join would hang.
  ReleaseStdout();
  out_reader_.join();
  err_reader_.join();
}

// True means `until` was found and fd stays open for a further call; false means the stream ended
// or failed, and fd is closed and counted in streams_ended_.
bool AgentProcess::Read(int fd, std::string* buf, const std::string& until) {
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    buf->append(chunk, static_cast<size_t>(n));
    cv_.notify_all();
    // The search below covers the whole buffer, so "rea" followed by "dy\n" in the next chunk
    // still matches "ready".
    if (until.empty()) continue;
    // Up to the end of the line that holds `until` (what came with it stays read).
    if (size_t at = buf->find(until);
        at != std::string::npos && buf->find('\n', at) != std::string::npos) {
      return true;
    }
  }
  close(fd);
  std::lock_guard lock(mu_);
  ++streams_ended_;
  cv_.notify_all();
  return false;
}

void AgentProcess::Signal(int sig) { kill(pid_, sig); }

void AgentProcess::ReleaseStdout() {
  std::lock_guard lock(mu_);
  stdout_held_ = false;
  cv_.notify_all();
}

// Text that came before the call counts too, as buf is searched from its start.
bool AgentProcess::WaitFor(const std::string& needle, const std::string* buf,
                           std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return buf->find(needle) != std::string::npos; });
}

bool AgentProcess::WaitForStdout(const std::string& needle, std::chrono::milliseconds limit) {
  return WaitFor(needle, &out_, limit);
}

bool AgentProcess::WaitForStderr(const std::string& needle, std::chrono::milliseconds limit) {
  return WaitFor(needle, &err_, limit);
}

int AgentProcess::Wait(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so its status is kept for later calls.
  if (status_ >= 0) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // What it wrote last is read before its status is told (bounded: something it started may
      // still hold the pipes).
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(2), [this] { return streams_ended_ == 2; });
      return status_;
    }
    // Tested after waitpid, so a limit of 0 still polls once.
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string AgentProcess::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string AgentProcess::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace brantix::testing
