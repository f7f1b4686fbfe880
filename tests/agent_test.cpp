// The real binary: command line, configuration failures and the lifecycle.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/notify_socket.h"
#include "tests/agent_env.h"
#include "version.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int status;
  std::string out, err;
};

// For command lines that should end by themselves. An agent still running after 10 s gives status
// -1, which matches none of the expected values.
Outcome RunAgent(const std::vector<std::string>& args) {
  AgentProcess agent({.args = args});
  int status = agent.Wait(10s);
  return {status, agent.Stdout(), agent.Stderr()};
}

const std::string kBanner =
    std::string("brantix is used for Orvane Virtual Machine Management.\nversion:  ") + Version +
    " commit:  " + Commit + "\n";

// The version option wins wherever it stands among the options. The two cases with -c name files
// that do not exist, and the empty standard error shows that they are not complained about.
TEST(CommandLine, Banner) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-v"},
                                                                {"--v"},
                                                                {"-v=true"},
                                                                {"-v=1"},
                                                                {"-v", "-c", "/nonexistent.toml"},
                                                                {"-c=/x", "-v"}}) {
    Outcome r = RunAgent(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, kBanner) << args[0];
    EXPECT_EQ(r.err, "");
  }
  // The comparisons above use the same constants as the banner, so its shape is checked
  // separately. Version and commit may each be empty, but a commit that is there must be seven hex
  // digits.
  EXPECT_TRUE(std::regex_match(
      kBanner, std::regex("[^\n]+\nversion:  (v[0-9.]+)? commit:  ([0-9a-f]{7})?\n")));
}

TEST(CommandLine, OptionForms) {
  const std::string missing = "open /nonexistent.toml: no such file or directory\n";
  const std::string default_missing =
      "open /data/code/vm/brantix/etc/config.toml: no such file or directory\n";
  auto ignored = [](const std::string& args) {
    return "ignored argument(s): " + args +
           " (options come first; another configuration file is named with -c FILE)\n";
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  } cases[] = {
      {{"-v=false", "-c", "/nonexistent.toml"}, 2, missing},
      {{"-c=/nonexistent.toml"}, 2, missing},
      {{"--c", "/nonexistent.toml"}, 2, missing},
      // Parsing ended at foo: -v ignored (and said), the agent starts.
      {{"foo", "-v"}, 2, ignored("foo -v") + default_missing},
      {{"--", "-v"}, 2, ignored("-v") + default_missing},
      {{"-x"}, 2, "flag provided but not defined: -x\nUsage of "},
      {{"-v=maybe"}, 2, "invalid boolean value \"maybe\" for -v: parse error\nUsage of "},
      {{"-c"}, 2, "flag needs an argument: -c\nUsage of "},
      {{"-h"}, 0, "Usage of "},
      {{"-help"}, 0, "Usage of "},
      {{"--help"}, 0, "Usage of "},
  };
  for (const auto& c : cases) {
    Outcome r = RunAgent(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_THAT(r.err, StartsWith(c.err_start)) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    if (c.err_start.find("Usage") != std::string::npos) {
      EXPECT_THAT(r.err, HasSubstr(":\n  -c string\n    \tconfig file (default "
                                   "\"/data/code/vm/brantix/etc/config.toml\")\n"
                                   "  -t\tcheck the config file and exit\n"
                                   "  -v\tshow version and exit\n"));
    }
  }
}

// Each case spoils one thing in a configuration that is otherwise good, so the expected message
// can only come from that change. The agent must name the file and what is wrong with it in a
// single line.
TEST(Configuration, BadFilesEndTheStartWithStatusTwo) {
  TempDir dir;
  const std::string good = ConfigText({});
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"syntax", "[Log\n", ".toml:1:"},
      {"wrong type", std::regex_replace(good, std::regex("interval = 3600"), "interval = \"30\""),
       "Reporter.interval"},
      {"float port", std::regex_replace(good, std::regex("port = \\d+"), "port = 80.0"),
       "Grpc.port"},
      {"missing table",
       std::regex_replace(good, std::regex("\\[ScriptDownload\\]\nurl = [^\n]+\n"), ""),
       "missing table [ScriptDownload]"},
      {"zero interval", std::regex_replace(good, std::regex("interval = 3600"), "interval = 0"),
       "interval must be 1 or more"},
      {"absent interval", std::regex_replace(good, std::regex("interval = 3600\n"), ""),
       "interval must be 1 or more"},
      {"huge interval",
       std::regex_replace(good, std::regex("interval = 3600"), "interval = 9223372036"),
       "[Reporter] interval must be from 1 to 31536000 seconds, got 9223372036"},
      {"port past 16 bits", std::regex_replace(good, std::regex("port = \\d+"), "port = 70000"),
       "[Grpc] port must be from 1 to 65535, got 70000"},
  };
  for (const auto& c : cases) {
    std::string path = dir.WriteFile(c.name + ".toml", c.text);
    Outcome r = RunAgent({"-c", path});
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.want)) << c.name;
    EXPECT_THAT(r.err, HasSubstr(path)) << c.name;
    // Exactly one newline means one message, with no second error following from the first.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;  // nothing was started
  }
  Outcome r = RunAgent({"-c", dir.path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "open " + dir.path() + ": not a regular file\n");
  // A FIFO is refused at once, not waited on.
  std::string fifo = dir.Join("fifo.toml");
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang and RunAgent would
  // give -1 instead of 2.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  r = RunAgent({"-c", fifo});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "open " + fifo + ": not a regular file\n");
}

TEST(Lifecycle, StopSignalsShutDownInOrder) {
  TempDir dir;
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    std::string log = dir.Join("log/agent.log");
    // With the log in a file, standard output holds just the lifecycle lines and can be compared
    // as a whole.
    std::string cfg = dir.WriteFile("c.toml", ConfigText({.log_file = log}));
    AgentProcess agent({.args = {"-c", cfg}});
    // Also waits for the signal handlers. A signal sent before they are in place would kill the
    // process by default, and the status would not be 0.
    int port = WaitUntilReady(agent, 10s);
    ASSERT_GT(port, 0) << agent.Stderr();
    agent.Signal(sig);
    EXPECT_EQ(agent.Wait(10s), 0) << sig;
    // Comparing the whole text checks the order as well: the server's exit is reported before that
    // of the process.
    EXPECT_EQ(agent.Stdout(), "grpc server listening on: 127.0.0.1:" + std::to_string(port) +
                                  "\ngrpc server exit.\nprocess exit.\n")
        << sig;
    EXPECT_THAT(ReadFile(log), HasSubstr(R"("msg":"collector stopped")")) << sig;
    // Otherwise the next round could find this round's "collector stopped" entry and pass without
    // writing its own.
    std::filesystem::remove_all(dir.Join("log"));
  }
}

// A stop signal that comes the moment the agent has started (right after the listening line, or
// right after it told systemd it is ready) still stops it in order.
TEST(Lifecycle, AStopAtOnceAfterStartIsAnOrderlyStop) {
  TempDir dir;
  NotifySocket notify(dir.Join("notify"));
  for (bool after_ready : {false, true}) {
    // The signal has to hit a short moment, so one round proves little; the start is repeated 20
    // times for each of the two moments.
    for (int i = 0; i < 20; ++i) {
      std::string cfg = dir.WriteFile("c.toml", ConfigText({.log_file = dir.Join("agent.log")}));
      if (after_ready) setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
      AgentProcess agent({.args = {"-c", cfg}});
      // The variable is set in the test's own process, so it is removed right after the start to
      // keep it from agents started later.
      unsetenv("NOTIFY_SOCKET");
      if (after_ready) {
        std::string m;
        auto until = std::chrono::steady_clock::now() + 10s;
        while (m.find("READY=1") == std::string::npos && std::chrono::steady_clock::now() < until) {
          // Each call replaces m, so the loop ends on the message that itself holds READY=1 or at
          // the 10 s limit, where the assertion below fails.
          m = notify.Next(100ms);
        }
        ASSERT_THAT(m, HasSubstr("READY=1")) << agent.Stderr();
      } else {
        // Not WaitUntilReady here: it would also wait for the signal handlers and so step over the
        // very moment under test.
        ASSERT_TRUE(agent.WaitForStdout("grpc server listening on:", 10s)) << agent.Stderr();
      }
      agent.Signal(SIGTERM);
      ASSERT_EQ(agent.Wait(10s), 0)
          << (after_ready ? "after READY=1, " : "after listening, ") << i << "\n"
          << agent.Stderr();
      // Read only after the exit, when the line is complete; the wait above asks for just its
      // beginning, which may arrive without the port.
      int port = ListeningPort(agent.Stdout());
      EXPECT_GT(port, 0);
      EXPECT_EQ(agent.Stdout(), "grpc server listening on: 127.0.0.1:" + std::to_string(port) +
                                    "\ngrpc server exit.\nprocess exit.\n");
      // Empties the socket of this round's messages, so that an old READY=1 cannot end the next
      // round's wait too early.
      while (!notify.Next(0ms).empty()) {
      }
    }
  }
}

// The daemon convention for outside log rotation: move the file away, send SIGHUP, and the agent
// writes on in a new file at the path. A file deleted or moved without a SIGHUP is noticed too.
TEST(Lifecycle, HangupReopensTheLogFile) {
  TempDir dir;
  std::string log = dir.Join("agent.log");
  // An interval of one second makes the agent log a collecting pass every second, so a reopened
  // file soon has text to find.
  AgentProcess agent(
      {.args = {"-c", dir.WriteFile("c.toml", ConfigText({.interval = 1, .log_file = log}))}});
  ASSERT_TRUE(WaitUntilReady(agent, 10s));
  // Polls for up to about 5 s (500 times 10 ms). A path with no file reads as empty, so it simply
  // keeps waiting.
  auto wait_for_file = [&](const std::string& path) {
    for (int i = 0; i < 500 && ReadFile(path).find("start to collect data") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return ReadFile(path).find("start to collect data") != std::string::npos;
  };
  ASSERT_TRUE(wait_for_file(log));
  // From here the path has no file, so text found there again must be in a newly made one.
  std::filesystem::rename(log, dir.Join("agent.log.1"));
  agent.Signal(SIGHUP);
  EXPECT_TRUE(wait_for_file(log)) << "a new file after SIGHUP";
  // No signal this time: the agent has to notice by itself that its file is gone.
  std::filesystem::remove(log);
  EXPECT_TRUE(wait_for_file(log)) << "a new file after deletion";
  // The default action of SIGHUP ends a process, so this also shows that the signal was handled.
  EXPECT_EQ(agent.Wait(0ms), -1);  // still running
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
}

// A reader of standard output that went away makes writes fail; the agent goes on and says so.
TEST(Lifecycle, AClosedStandardOutputIsNotFatal) {
  TempDir dir;
  std::string cfg = dir.WriteFile("c.toml", ConfigText({.interval = 1}));
  int out[2];
  // O_CLOEXEC closes the agent's inherited copies of both ends at exec, while the dup2 copy on
  // descriptor 1 stays open. If the agent kept the read end, the pipe would still have a reader
  // and its writes would not fail.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::string err_path = dir.Join("stderr");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    execl(AgentProcess::Binary().c_str(), "brantix", "-c", cfg.c_str(), nullptr);
    // Reached only when exec fails. _exit leaves without running the test program's own exit
    // handlers in the child.
    _exit(127);
  }
  close(out[1]);
  close(out[0]);  // the reader goes away at once
  // Passes log every second to the closed pipe.
  for (int i = 0; i < 500 && ReadFile(err_path).find("write error:") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(ReadFile(err_path), HasSubstr("write error: write: broken pipe"));
  int status = 0;
  // With WNOHANG, 0 means the child has not ended, so neither SIGPIPE nor the failed write stopped
  // it.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the agent ended";
  kill(pid, SIGTERM);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WIFEXITED rules out death by the signal itself; the agent must have handled SIGTERM and
  // returned 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Lifecycle, APortInUseEndsTheProcess) {
  TempDir dir;
  AgentProcess first({.args = {"-c", dir.WriteFile("first.toml", ConfigText({}))}});
  int port = WaitUntilReady(first, 10s);
  ASSERT_GT(port, 0);
  std::string cfg = dir.WriteFile("c.toml", ConfigText({.port = port}));
  AgentProcess second({.args = {"-c", cfg}});
  EXPECT_EQ(second.Wait(10s), 2);
  EXPECT_EQ(WithoutHints(second.Stderr()),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use\n" +
                cfg + ": [Grpc] port " + std::to_string(port) +
                ": another program listens there (is another brantix running? see `ss -ltnp`), "
                "or choose another port\n");
  EXPECT_EQ(second.Stdout(), "");
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(10s), 0);

  std::string v6 = dir.WriteFile(
      "v6.toml", std::regex_replace(ConfigText({.port = port}), std::regex("host = \"127.0.0.1\""),
                                    "host = \"::1\""));
  AgentProcess bare({.args = {"-c", v6}});
  EXPECT_EQ(bare.Wait(10s), 2);
  EXPECT_THAT(bare.Stderr(), HasSubstr(": an IPv6 host goes in brackets"));
}

}  // namespace
}  // namespace brantix::testing
