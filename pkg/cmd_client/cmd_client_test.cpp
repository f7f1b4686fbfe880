#include "pkg/cmd_client/cmd_client.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/cmd_client/start.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace brantix::cmd_client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Every case runs with both ways of starting a program: the fast start, and posix_spawn (what
// runs on older kernels and under a seccomp filter that refuses clone3).
class RunnerTest : public ::testing::TestWithParam<Start> {
 protected:
  void SetUp() override {
    UseStart(GetParam());
    testing::LogCapture::Get().Clear();
  }
  void TearDown() override { UseStart(Start::kFast); }
  Output Run(const std::string& prog, const std::vector<std::string>& args,
             Clock::duration timeout = 10s) {
    return ExecProxyWithTimeout(ctx::Background(), timeout, prog, args);
  }
  static Output Sh(const std::string& script, Clock::duration timeout = 10s) {
    return ExecProxyWithTimeout(ctx::Background(), timeout, "/bin/sh", {"-c", script});
  }
  // Running, not a zombie (nothing may reap orphans here).
  static bool Alive(const std::string& pid_file) {
    std::string pid = testing::ReadFile(pid_file);
    if (pid.empty()) return false;
    std::string stat = testing::ReadFile("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  }
};

TEST_P(RunnerTest, SuccessGivesStdoutAndDropsStderr) {
  Output o = Sh("echo out; echo err >&2");
  EXPECT_TRUE(o.err.ok()) << o.err;
  EXPECT_EQ(o.bytes, "out\n");
  auto& log = testing::LogCapture::Get();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"debug")"));
  EXPECT_THAT(
      lines[0],
      HasSubstr(
          R"("msg":"exec command","exeCommand":"/bin/sh","cmdConfig":["-c","echo out; echo err >&2"]})"));
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"exec command finish","result":"out\n"})"));
}

TEST_P(RunnerTest, ArgumentsReachTheProgramUnchanged) {
  std::vector<std::string> args = {
      "-c", "printf '%s|' \"$@\"", "sh", "a b", "\"q\"", "x;y", "$(id)", "-n", ""};
  Output o = Run("/bin/sh", args);
  ASSERT_TRUE(o.err.ok());
  EXPECT_EQ(o.bytes, "a b|\"q\"|x;y|$(id)|-n||");
}

TEST_P(RunnerTest, FailuresGiveTheirTexts) {
  testing::TempDir dir;
  std::string not_exec = dir.WriteFile("script", "#!/bin/sh\necho hi\n", 0644);
  std::string no_line = dir.WriteFile("bare", "echo hi\n", 0755);
  struct Case {
    std::string prog;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"/bin/sh", {"-c", "echo result; echo why >&2; exit 3"}, "exit status 3"},
      {"/bin/sh", {"-c", "kill -9 $$"}, "signal: killed"},
      {"/bin/sh", {"-c", "kill -TERM $$"}, "signal: terminated"},
      {"brantix-no-such-program",
       {},
       "exec: \"brantix-no-such-program\": executable file not found in $PATH"},
      {dir.Join("missing"), {}, "fork/exec " + dir.Join("missing") + ": no such file or directory"},
      {not_exec, {}, "fork/exec " + not_exec + ": permission denied"},
      {no_line, {}, "fork/exec " + no_line + ": exec format error (a script needs a #! line)"},
  };
  for (const auto& c : cases) {
    testing::LogCapture::Get().Clear();
    Output o = Run(c.prog, c.args);
    EXPECT_EQ(o.err.message(), c.want) << c.prog;
    EXPECT_NE(o.err.code(), absl::StatusCode::kDeadlineExceeded) << c.prog;
    auto fail = testing::LogCapture::Get().WithMsg("exec command fail");
    ASSERT_EQ(fail.size(), 1u) << c.prog;
    EXPECT_THAT(fail[0], HasSubstr("\"execCommand\":"));
    EXPECT_THAT(fail[0], HasSubstr("\"error\":"));
  }
  // The standard error of a failed run is what comes back; the output is dropped.
  Output o = Sh("echo result; echo why >&2; exit 1");
  EXPECT_EQ(o.bytes, "why\n");
  // In one line: the status, then each line of standard error.
  EXPECT_EQ(FailureText(Sh("printf 'error: what\\n\\n  error: why \\n' >&2; exit 1")),
            "exit status 1: error: what; error: why");
  EXPECT_EQ(FailureText(Sh("exit 2")), "exit status 2");
  EXPECT_EQ(FailureText(Sh("head -c 2000 /dev/zero | tr '\\0' x >&2; exit 1"), 40),
            "exit status 1: xxxxxxxxxxxxxxxxxxxxxxxxx... (2015 bytes)");
}

// The entry of a failed run says why the program failed: the last 4 KiB of its standard error,
// beginning with a whole character.
TEST_P(RunnerTest, AFailuresEntryCarriesTheEndOfStandardError) {
  // 3000 two-byte characters and an "x": the last 4096 bytes begin inside a character.
  Output o =
      Sh("i=0; while [ $i -lt 3000 ]; do printf '\303\251'; i=$((i+1)); done >&2; "
         "printf x >&2; exit 1");
  EXPECT_EQ(o.err.message(), "exit status 1");
  std::string tail;
  for (int i = 0; i < 2047; ++i) tail += "\xc3\xa9";
  auto fail = testing::LogCapture::Get().WithMsg("exec command fail");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_THAT(fail[0], HasSubstr(R"("error":"exit status 1","stderr":")" + tail + "x\"}"));
}

TEST_P(RunnerTest, DeadlineKillsTheProgramAndWhatItStarted) {
  testing::TempDir dir;
  std::string pids = dir.Join("pid");
  auto start = Clock::now();
  Output o = Sh("sleep 30 >/dev/null 2>&1 & echo $! > " + pids + "; echo partial; sleep 30", 300ms);
  auto took = Clock::now() - start;
  EXPECT_EQ(o.err.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(o.err.message(), "context deadline exceeded");
  EXPECT_EQ(o.bytes, "");
  EXPECT_LT(took, 3s);
  // The background sleep had let go of the pipes and would have lived on: it is gone too.
  for (int i = 0; i < 100 && Alive(pids); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(pids));
  auto timeout = testing::LogCapture::Get().WithMsg("exec command timeout");
  ASSERT_EQ(timeout.size(), 1u);
  EXPECT_THAT(timeout[0], HasSubstr(R"("exeCommand":"/bin/sh","cmdConfig":["-c",)"));
  EXPECT_THAT(timeout[0], HasSubstr(R"("error":"context deadline exceeded")"));
}

TEST_P(RunnerTest, CancellationKillsTheRunningProgram) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = Clock::now();
  Output o = ExecProxyWithTimeout(c, 30s, "/bin/sleep", {"30"});
  t.join();
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(o.err.message(), "signal: killed");
  EXPECT_EQ(testing::LogCapture::Get().WithMsg("exec command fail").size(), 1u);
}

TEST_P(RunnerTest, AContextDoneBeforeTheStartStartsNothing) {
  auto [canceled, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  Output o = ExecProxyWithTimeout(canceled, 10s, "/bin/true", {});
  EXPECT_EQ(o.err.code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(o.err.message(), "context canceled");
  EXPECT_EQ(testing::LogCapture::Get().WithMsg("exec command fail").size(), 1u);

  auto [expired, unused] = ctx::WithTimeout(ctx::Background(), 0s);
  o = ExecProxyWithTimeout(expired, 10s, "/bin/true", {});
  EXPECT_EQ(o.err.message(), "context deadline exceeded");
  EXPECT_EQ(testing::LogCapture::Get().WithMsg("exec command timeout").size(), 1u);
}

TEST_P(RunnerTest, EmptyArgumentListIsLoggedAsEmptyArray) {
  Output o = Run("true", {});
  EXPECT_TRUE(o.err.ok());
  EXPECT_THAT(testing::LogCapture::Get().WithMsg("exec command")[0],
              HasSubstr(R"("cmdConfig":[])"));
}

TEST_P(RunnerTest, ManyMegabytesOnBothStreamsDoNotBlock) {
  Output o = Sh("head -c 6000000 /dev/zero | tr '\\0' a; head -c 5000000 /dev/zero >&2");
  ASSERT_TRUE(o.err.ok()) << o.err;
  EXPECT_EQ(o.bytes.size(), 6000000u);
  // Of standard error only the end is kept: that is where a failing program says why.
  Output f =
      Sh("head -c 3000000 /dev/zero; head -c 4000000 /dev/zero >&2; echo the-reason >&2; "
         "exit 1");
  EXPECT_EQ(f.bytes.size(), kMaxStderr);
  EXPECT_TRUE(absl::EndsWith(f.bytes, "the-reason\n"));
}

// A program that floods standard output is killed with its group once past the cap; what is kept
// stays at the cap, and the error names it.
TEST_P(RunnerTest, StandardOutputPastItsCapKillsTheGroup) {
  testing::TempDir dir;
  std::string pid_file = dir.Join("helper.pid");
  auto start = std::chrono::steady_clock::now();
  Output o = Sh("sleep 300 & echo $! > " + pid_file + "; exec cat /dev/zero");
  EXPECT_EQ(o.err.code(), absl::StatusCode::kOutOfRange) << o.err;
  EXPECT_THAT(std::string(o.err.message()),
              HasSubstr("standard output of /bin/sh passed the 16 MiB cap: program killed"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  pid_t helper = std::stoi(testing::ReadFile(pid_file));
  // The helper in the same group went with it (it may linger a moment as a zombie of init).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (kill(helper, 0) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(kill(helper, 0), 0);
  EXPECT_EQ(testing::LogCapture::Get().WithMsg("exec command fail").size(), 1u);
  // Exactly the cap is still an answer.
  Output full = Sh("head -c " + std::to_string(kMaxStdout) + " /dev/zero");
  ASSERT_TRUE(full.err.ok()) << full.err;
  EXPECT_EQ(full.bytes.size(), kMaxStdout);
}

// A NUL cannot pass through exec: such an argument is refused before anything runs, instead of
// being cut short silently.
TEST_P(RunnerTest, ArgumentsHoldingNulAreRefused) {
  testing::TempDir dir;
  std::string marker = dir.Join("ran");
  Output o = Run("/bin/sh", {"-c", "touch " + marker, std::string("a\0b", 3)});
  EXPECT_EQ(o.err.message(), "fork/exec /bin/sh: invalid argument");
  Output named = Run("sh", {std::string("x\0", 2)});
  EXPECT_THAT(std::string(named.err.message()),
              ::testing::MatchesRegex("fork/exec /.*/sh: invalid argument"));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_P(RunnerTest, AGrandchildHoldingThePipeDoesNotHoldTheRun) {
  testing::TempDir dir;
  std::string pids = dir.Join("pid");
  auto start = Clock::now();
  Output o = Sh("sleep 30 & echo $! > " + pids + "; echo done");
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(o.err.ok()) << o.err;
  EXPECT_EQ(o.bytes, "done\n");
  for (int i = 0; i < 100 && Alive(pids); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(pids));
}

TEST_P(RunnerTest, ABackgroundProcessThatLetGoOfThePipesIsLeftAlone) {
  testing::TempDir dir;
  std::string pids = dir.Join("pid");
  Output o = Sh("sleep 30 >/dev/null 2>&1 & echo $! > " + pids);
  ASSERT_TRUE(o.err.ok());
  EXPECT_TRUE(Alive(pids));
  kill(std::stoi(testing::ReadFile(pids)), SIGKILL);
}

// What the agent's own signal set-up and descriptors leave in a child: nothing.
TEST_P(RunnerTest, TheChildStartsClean) {
  struct sigaction ign {
  }, caught{}, old_pipe{}, old_usr1{};
  ign.sa_handler = SIG_IGN;
  caught.sa_handler = [](int) {};
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGUSR1, &caught, &old_usr1);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  int inherited = dup(2);  // open without close-on-exec
  ASSERT_GE(inherited, 3);
  // Standard signals only: glibc's posix_spawn leaves its own two real-time signals ignored.
  const std::string script =
      "while read -r k v; do case $k in SigBlk:|SigIgn:) echo $k $((0x$v & 0x7fffffff));; esac; "
      "done < /proc/$$/status; ls /proc/$$/fd; readlink /proc/$$/fd/0; "
      "read -r s < /proc/$$/stat; set -- ${s#*) }; [ \"$3\" = $$ ] && echo leads its group";
  Output o = Sh(script);
  EXPECT_TRUE(o.err.ok()) << o.err;
  EXPECT_EQ(o.bytes, "SigBlk: 0\nSigIgn: 0\n0\n1\n2\n/dev/null\nleads its group\n");
  close(inherited);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
}

// Started with its standard descriptors closed, the agent gets its pipes at 0, 1 and 2: the
// child must still get /dev/null and the program's output on the right pipes.
TEST_P(RunnerTest, RunsWhenTheAgentHasNoStandardDescriptors) {
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) ASSERT_GE(saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 3), 3);
  for (int fd = 0; fd < 3; ++fd) close(fd);
  Output ok = Sh("echo out; echo err >&2; readlink /proc/$$/fd/0");
  Output fail = Sh("echo out; echo err >&2; exit 1");
  for (int fd = 0; fd < 3; ++fd) {
    dup2(saved[fd], fd);
    close(saved[fd]);
  }
  EXPECT_TRUE(ok.err.ok()) << ok.err;
  EXPECT_EQ(ok.bytes, "out\n/dev/null\n");
  EXPECT_EQ(fail.err.message(), "exit status 1");
  EXPECT_EQ(fail.bytes, "err\n");
}

TEST_P(RunnerTest, ThousandRunsLeakNoDescriptorsAndNoChildren) {
  int before = testing::CountOpenFds();
  for (int i = 0; i < 1000; ++i) {
    Output o = Run("/bin/true", {});
    ASSERT_TRUE(o.err.ok());
  }
  Run("/bin/false", {});
  Run("brantix-no-such-program", {});
  EXPECT_EQ(testing::CountOpenFds(), before);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
  EXPECT_EQ(errno, ECHILD);
}

TEST_P(RunnerTest, SafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Output o = ExecProxyWithTimeout(ctx::Background(), 10s, "/bin/echo",
                                        {std::to_string(t * 100 + i)});
        good += o.err.ok() && o.bytes == std::to_string(t * 100 + i) + "\n";
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 320);
}

// A container runtime's seccomp filter that does not know clone3 answers it with ENOSYS. In a
// process under such a filter (a child of the test: the filter cannot be taken back) the first
// run switches to posix_spawn, says so once, and every run succeeds.
TEST(RunnerStartDeathTest, AFilterRefusingClone3FallsBackToPosixSpawn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto under_filter = [] {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) != 0) {
      std::fprintf(stderr, "no filter: %s\n", strerror(errno));
      std::exit(2);
    }
    UseStart(Start::kFast);
    testing::LogCapture::Get().Clear();
    for (int i = 0; i < 3; ++i) {
      Output o = ExecProxyWithTimeout(ctx::Background(), 10s, "/bin/echo", {std::to_string(i)});
      if (!o.err.ok() || o.bytes != std::to_string(i) + "\n") {
        std::fprintf(stderr, "run %d: %s\n", i, o.err.ToString().c_str());
        std::exit(3);
      }
    }
    std::vector<std::string> said =
        testing::LogCapture::Get().WithMsg("programs start by posix_spawn from now on");
    std::fprintf(stderr, "%s portable, switch logged %zu time(s): %s\n",
                 CurrentStart() == Start::kPortable ? "is" : "is not", said.size(),
                 said.empty() ? "" : said[0].c_str());
    std::exit(CurrentStart() == Start::kPortable && said.size() == 1 ? 0 : 4);
  };
#if defined(__x86_64__)
  EXPECT_EXIT(under_filter(), ::testing::ExitedWithCode(0),
              "is portable, switch logged 1 time\\(s\\):.*\"error\":\"clone3: function not "
              "implemented\"");
#else
  GTEST_SKIP() << "the fast start exists on x86-64 only";
#endif
}

INSTANTIATE_TEST_SUITE_P(Starts, RunnerTest, ::testing::Values(Start::kFast, Start::kPortable),
                         [](const ::testing::TestParamInfo<Start>& p) {
                           return p.param == Start::kFast ? "Fast" : "Portable";
                         });

}  // namespace
}  // namespace brantix::cmd_client
