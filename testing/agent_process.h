#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/net.h"

namespace brantix::testing {

// The real brantix binary, started by a test, in a private mount namespace in which each SRC is
// mounted over DST (a host path of the agent) and each of the agent's host folders that no bind
// names is an empty folder of its own: the agent reads nothing of the host it runs on, and the
// host is left as it is. Another program (`program`) runs in such a namespace only when given
// binds or the options that need one.
class AgentProcess {
 public:
  struct Options {
    std::vector<std::string> args = {};                           // after the program name
    std::vector<std::pair<std::string, std::string>> binds = {};  // SRC, DST
    std::string scratch = {};                                     // a folder of the test, for binds
    std::string program = {};  // another program of the build to run instead, e.g. CtlBinary()
    std::string cgroup = {};   // the cgroup.procs file of a cgroup to run in
    int nofile = 0;            // the descriptor limit to run with (0: as the test's)
    // Standard output is read up to the first line holding this text, then no more until
    // ReleaseStdout (a journal that stalls once the agent is up); empty: read throughout.
    std::string hold_stdout_after = {};
    bool own_network = false;  // a network namespace of its own: no route anywhere
    // Folders of the agent's own given a small file system of this many bytes ("/opt/data").
    std::vector<std::pair<std::string, uint64_t>> small = {};
    // Folders of the agent's over a file system that never answers (a hung NFS server's).
    std::vector<std::string> hung = {};
    // A host that says it has this many processors and GiB of memory ("128:1024"); empty: the
    // BRANTIX_TEST_HOST environment variable's, when set, for the agent (a tier of the test
    // command runs every test of the real binary so); "real": the machine's own.
    std::string host = {};
    bool host_folders = false;  // the agent sees the host's own folders where no bind names one
                                // (a real libvirt host)
  };

  explicit AgentProcess(const Options& opts);
  ~AgentProcess();

  pid_t pid() const { return pid_; }
  // Starts reading standard output (see Options::hold_stdout).
  void ReleaseStdout();
  void Signal(int sig);

  // Waits until standard output (or error) holds `needle`; false after `limit`.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds limit);
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds limit);

  // Waits for the end: the exit status, or 128 + the signal that ended it; -1 after `limit`.
  int Wait(std::chrono::milliseconds limit);

  std::string Stdout();
  std::string Stderr();

  // Paths of the binaries under test, set by the build.
  static std::string Binary();
  static std::string CtlBinary();

 private:
  bool WaitFor(const std::string& needle, const std::string* buf, std::chrono::milliseconds limit);
  // Reads `fd` into `buf` to its end (then closes it), or, with `until`, only to the end of the
  // first line that holds it: true when it stopped there.
  bool Read(int fd, std::string* buf, const std::string& until = {});

  pid_t pid_ = -1;
  int status_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int streams_ended_ = 0;  // standard output and error read to their end
  bool stdout_held_ = false;
  std::thread out_reader_, err_reader_;
};

}  // namespace brantix::testing
