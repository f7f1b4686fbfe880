// The real binary under load and abuse: more calls than its task limit allows, more connections
// than it has descriptors, peers that never read.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "center/reporter/testing_domains.h"
#include "control.grpc.pb.h"
#include "gmock/gmock.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "health.grpc.pb.h"
#include "testing/burst.h"
#include "testing/certs.h"
#include "testing/http_server.h"
#include "testing/notify_socket.h"
#include "testing/report_sink.h"
#include "testing/stubborn_peers.h"
#include "tests/agent_env.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class UnderLoad : public ::testing::Test {
 protected:
  UnderLoad() {
    for (const char* d : {"scratch", "qemu"}) std::filesystem::create_directories(dir_.Join(d));
  }
  std::string Config(const std::string& extra = "") {
    return dir_.WriteFile("c.toml",
                          ConfigText({.log_file = dir_.Join("agent.log"), .grpc_extra = extra}));
  }
  std::unique_ptr<AgentProcess> Start(const std::string& cfg, const std::string& virsh,
                                      const std::string& cgroup = "", int nofile = 0) {
    auto agent = std::make_unique<AgentProcess>(AgentProcess::Options{
        .args = {"-c", cfg},
        .binds = {{virsh, "/usr/bin/virsh"}, {dir_.Join("qemu"), "/etc/libvirt/qemu"}},
        .scratch = dir_.Join("scratch"),
        .cgroup = cgroup,
        .nofile = nofile});
    port_ = WaitUntilReady(*agent, 20s);
    EXPECT_GT(port_, 0) << agent->Stderr();
    return agent;
  }
  static std::unique_ptr<::control::VMCreationService::Stub> Stub(int port) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return ::control::VMCreationService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  }

  // A stop signal, and a second one once the first has been taken (two at once may arrive as
  // one): false when the agent did not say STOPPING=1 on `notify`.
  static bool StopTwice(AgentProcess& agent, NotifySocket& notify) {
    agent.Signal(SIGTERM);
    std::string m;
    for (int i = 0; i < 100 && m.find("STOPPING=1") == std::string::npos; ++i) {
      m = notify.Next(100ms);
    }
    if (m.find("STOPPING=1") == std::string::npos) return false;
    agent.Signal(SIGTERM);
    return true;
  }

  TempDir dir_;
  int port_ = 0;  // of the agent Start started
};

// 400 calls at once in a cgroup that allows 300 tasks: the agent runs what its limit allows,
// queues the rest, and lives; every call gets an answer, OK or RESOURCE_EXHAUSTED.
TEST_F(UnderLoad, ABurstPastTheTaskLimitIsAnsweredNotFatal) {
  PidsCgroup cgroup(300);
  if (!cgroup.ok()) GTEST_SKIP() << "no pids cgroup can be made here";
  std::string virsh = dir_.WriteFile("virsh", "#!/bin/sh\nsleep 0.5\necho ok\n", 0755);
  auto agent = Start(Config(), virsh, cgroup.procs());
  int port = port_;
  auto codes = CallAtOnce(*Stub(port), 400, 120s);
  EXPECT_EQ(agent->Wait(0ms), -1) << "the agent ended: " << agent->Stderr();
  int answered = 0;
  for (const auto& [code, n] : codes) {
    EXPECT_TRUE(code == grpc::StatusCode::OK || code == grpc::StatusCode::RESOURCE_EXHAUSTED)
        << "code " << code << " x" << n;
    answered += n;
  }
  EXPECT_EQ(answered, 400);
  EXPECT_GT(codes[grpc::StatusCode::OK], 0);
  std::string log = ReadFile(dir_.Join("agent.log"));
  EXPECT_THAT(log, ::testing::ContainsRegex(R"("msg":"started",.*"maxCalls":[0-9]+)"));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0);
}

// The control port on IPv6: on [::1] and on every address ([::], probed on ::1), the agent is
// ready and its liveness probe passes, so the watchdog is pinged every period.
TEST_F(UnderLoad, OnIPv6TheWatchdogIsPinged) {
  {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool v6 = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    if (!v6) GTEST_SKIP() << "this machine has no ::1";
  }
  std::string virsh = dir_.WriteFile("virsh", "#!/bin/sh\necho ok\n", 0755);
  for (const std::string host : {"[::1]", "[::]"}) {
    SCOPED_TRACE(host);
    std::string cfg = std::regex_replace(ReadFile(Config()), std::regex(R"(host = "127\.0\.0\.1")"),
                                         "host = \"" + host + "\"");
    cfg = dir_.WriteFile("v6.toml", cfg);
    NotifySocket notify(dir_.Join("notify"));
    setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    setenv("WATCHDOG_USEC", "1000000", 1);  // a ping each half second
    AgentProcess agent({.args = {"-c", cfg}, .scratch = dir_.Join("scratch")});
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    ASSERT_GT(WaitUntilReady(agent, 20s), 0) << agent.Stderr();
    int pings = 0;
    bool ready = false;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         pings < 3 && std::chrono::steady_clock::now() < until;) {
      std::string m = notify.Next(100ms);
      ready = ready || m.find("READY=1") != std::string::npos;
      if (m.find("WATCHDOG=1") != std::string::npos) ++pings;
    }
    EXPECT_TRUE(ready);
    EXPECT_EQ(pings, 3);
    EXPECT_THAT(agent.Stdout(), HasSubstr("grpc server listening on: " + host + ":"));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(30s), 0);
  }
}

// Threads of a process: all of them, and those named "brantix..." (the agent's own).
std::pair<int, int> ThreadsOf(pid_t pid) {
  int all = 0, own = 0;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ++all;
    if (ReadFile(e.path().string() + "/comm").rfind("brantix", 0) == 0) ++own;
  }
  return {all, own};
}

// The names of a process's own threads ("brantix..."), for a message.
std::string OwnThreadNames(pid_t pid) {
  std::string names;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm = ReadFile(e.path().string() + "/comm");
    if (comm.rfind("brantix", 0) == 0) names += comm.substr(0, comm.find('\n')) + " ";
  }
  return names;
}

// The same agent on a host that says 4 processors and on one that says 128 (and 1 TiB): the same
// threads, its own (three at idle) and the libraries', and the same call budget.
TEST_F(UnderLoad, ThreadsAndBudgetDoNotGrowWithTheProcessors) {
  std::string virsh = dir_.WriteFile("virsh", "#!/bin/sh\necho ok\n", 0755);
  ReportSink sink;  // a report delivered: its connection given back to the pool, closed when idle
  // The log on standard output.
  std::string cfg = dir_.WriteFile(
      "c.toml",
      ConfigText({.report_addr = sink.Address(), .reporter_extra = "ip = \"192.0.2.1\"\n"}));
  std::map<std::string, std::pair<int, int>> threads;  // the libraries', the agent's own
  std::map<std::string, std::string> budget;
  for (const std::string host : {"4:16", "128:1024"}) {
    const size_t reports = sink.Reports().size();
    AgentProcess agent({.args = {"-c", cfg},
                        .binds = {{virsh, "/usr/bin/virsh"}},
                        .scratch = dir_.Join("scratch"),
                        .host = host});
    int port = WaitUntilReady(agent, 20s);
    ASSERT_GT(port, 0) << agent.Stderr();
    // At idle (once the start's thread, the first pass's disk reader and the pool's closer of
    // its connection have ended): the main thread's loop, the collector and the log writer.
    ASSERT_TRUE(sink.WaitFor(reports + 1, 20s));
    int own = ThreadsOf(agent.pid()).second;
    for (int i = 0; i < 1000 && own > 3; ++i) {
      std::this_thread::sleep_for(10ms);
      own = ThreadsOf(agent.pid()).second;
    }
    EXPECT_LE(own, 3) << host << ": " << OwnThreadNames(agent.pid());
    // A call, so that what the first call starts lazily is there in both. The agent's own
    // threads then come and go with the work the call brings (a worker, a pass): the libraries'
    // are compared.
    EXPECT_EQ(CallAtOnce(*Stub(port), 1, 20s)[grpc::StatusCode::OK], 1);
    auto [all, own_now] = ThreadsOf(agent.pid());
    threads[host] = {all - own_now, own};
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(30s), 0);
    std::smatch m;
    std::string log = agent.Stdout();
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"("maxCalls":([0-9]+))")));
    budget[host] = m[1];
  }
  EXPECT_EQ(threads["128:1024"].second, threads["4:16"].second);  // the agent's own, at idle
  // gRPC may start a thread of its pools a moment later in one run than in the other.
  EXPECT_LE(threads["128:1024"].first, threads["4:16"].first + 2)
      << threads["128:1024"].first << " against " << threads["4:16"].first;
  EXPECT_EQ(budget["128:1024"], budget["4:16"]);
}

// With a watchdog, a certificate on the control port and health checks, the agent idles on the
// same three threads: their timers and the certificates' watch are on the main thread's loop, and
// each look (a ping's probe, a round of checks, a reading of the files) has a thread only while
// it runs.
TEST_F(UnderLoad, EveryPeriodicLookIdlesOnTheMainLoop) {
  std::string virsh = dir_.WriteFile("virsh", "#!/bin/sh\necho ok\n", 0755);
  dir_.WriteFile("checks/ok", "#!/bin/sh\necho run >> " + dir_.Join("check.runs") + "\n", 0755);
  const testing::Certs& certs = testing::StandardCerts();
  ReportSink sink;
  std::string cfg = dir_.WriteFile(
      "c.toml", ConfigText({.report_addr = sink.Address(),
                            .grpc_extra = "tls_cert = \"" + certs.Crt("server") +
                                          "\"\ntls_key = \"" + certs.Key("server") + "\"\n",
                            .reporter_extra = "ip = \"192.0.2.1\"\n",
                            .tail = "\n[Health]\nchecks = \"" + dir_.Join("checks") +
                                    "\"\ncheck_seconds = 1\n"}));
  NotifySocket notify(dir_.Join("notify"));
  setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  setenv("WATCHDOG_USEC", "1000000", 1);  // a ping each half second
  AgentProcess agent(
      {.args = {"-c", cfg}, .binds = {{virsh, "/usr/bin/virsh"}}, .scratch = dir_.Join("scratch")});
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  ASSERT_GT(WaitUntilReady(agent, 20s), 0) << agent.Stderr();
  ASSERT_TRUE(sink.WaitFor(1, 20s));
  // The pings come: the probe behind each works off the loop.
  int pings = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       pings < 3 && std::chrono::steady_clock::now() < until;) {
    if (notify.Next(100ms).find("WATCHDOG=1") != std::string::npos) ++pings;
  }
  EXPECT_EQ(pings, 3);
  // Read on, as systemd does: a notification socket left full would hold the agent's next send.
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) notify.Next(100ms);
  });
  absl::Cleanup stop_reading = [&] {
    reading = false;
    reader.join();
  };
  int own = ThreadsOf(agent.pid()).second;
  for (int i = 0; i < 1000 && own > 3; ++i) {
    std::this_thread::sleep_for(10ms);
    own = ThreadsOf(agent.pid()).second;
  }
  EXPECT_LE(own, 3) << OwnThreadNames(agent.pid());
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Stderr();
  const std::string runs = ReadFile(dir_.Join("check.runs"));
  EXPECT_GE(std::count(runs.begin(), runs.end(), '\n'), 2);  // a round each second
}

// Connections to `port` that never send a byte (connected without waiting), held until destroyed.
class IdleConnections {
 public:
  IdleConnections(int port, int n) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fds_.push_back(fd);
    }
  }
  ~IdleConnections() { Close(); }
  void Close() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }
  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// A health check over a connection of its own.
bool HealthOk(int port, std::chrono::milliseconds limit) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = grpc::health::v1::Health::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + limit);
  grpc::health::v1::HealthCheckRequest req;
  grpc::health::v1::HealthCheckResponse resp;
  req.set_service("control.VMCreationService");
  return stub->Check(&c, req, &resp).ok();
}

long RssKib(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Far more connections than the agent has descriptors (1,024): raw ones that never speak, HTTP/2
// ones that never call, gRPC channels that called once. None of them keeps a caller out: health
// answers throughout, the watchdog goes on (its probe gets in too), and once they are gone the
// memory they took comes back.
TEST_F(UnderLoad, IdleConnectionsNeverKeepACallerOut) {
  rlimit mine{};
  getrlimit(RLIMIT_NOFILE, &mine);
  if (mine.rlim_max < 4000) GTEST_SKIP() << "the test needs 4000 descriptors";
  rlimit raised{mine.rlim_max, mine.rlim_max};
  setrlimit(RLIMIT_NOFILE, &raised);
  std::string virsh = dir_.WriteFile("virsh", "#!/bin/sh\necho ok\n", 0755);
  NotifySocket notify(dir_.Join("notify"));
  setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  setenv("WATCHDOG_USEC", "2000000", 1);  // a ping a second while the agent serves
  auto agent = Start(Config(), virsh, "", 1024);
  int port = port_;
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  ASSERT_TRUE(HealthOk(port, 5s));
  auto next_ping = [&](std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (notify.Next(50ms).find("WATCHDOG=1") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(next_ping(5s));
  // A warm agent: what a connection costs is measured against this.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(HealthOk(port, 5s));
  const long rss_before = RssKib(agent->pid());

  {
    IdleConnections raw(port, 2000);
    SilentPeers silent(port, 700);
    std::vector<std::unique_ptr<grpc::health::v1::Health::Stub>> called;
    for (int i = 0; i < 300; ++i) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto stub = grpc::health::v1::Health::NewStub(grpc::CreateCustomChannel(
          "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
      grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + 5s);
      grpc::health::v1::HealthCheckRequest req;
      grpc::health::v1::HealthCheckResponse resp;
      (void)stub->Check(&c, req, &resp);  // some are let go to make room, as they should be
      called.push_back(std::move(stub));
    }
    ASSERT_EQ(raw.size() + silent.size(), 2700u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(HealthOk(port, 5s)) << "a caller was kept out, round " << i;
      EXPECT_TRUE(next_ping(3s)) << "the watchdog stopped, round " << i;
    }
  }
  // They are gone: so is what they took.
  for (int i = 0; i < 500 && ConnectionsAt(port) > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(HealthOk(port, 5s));
  const long rss_after = RssKib(agent->pid());
#if !defined(__SANITIZE_ADDRESS__)  // its allocator keeps what is freed, by design
  EXPECT_LT(rss_after, rss_before + 8 * 1024) << "before " << rss_before << " KiB";
#else
  (void)rss_before;
  (void)rss_after;
#endif
  EXPECT_EQ(agent->Wait(0ms), -1);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0);
  setrlimit(RLIMIT_NOFILE, &mine);
}

// Standard output (the journal, in the package) stops being read: the log fills the pipe and
// then its buffer (and would then lose entries, as the logger's own tests show), but never
// holds the agent: 1,000 calls are answered, reports go on, health answers and the watchdog is
// fed; once the reader is back, what was held comes out and the agent stops in order.
TEST_F(UnderLoad, AStalledStandardOutputHoldsNothingUp) {
  std::string virsh = dir_.WriteFile("virsh", "#!/bin/sh\necho ok\n", 0755);
  ReportSink sink;
  std::string cfg =
      dir_.WriteFile("c.toml", ConfigText({.report_addr = sink.Address(),
                                           .interval = 1,
                                           .reporter_extra = "ip = \"192.0.2.1\"\n"}));
  NotifySocket notify(dir_.Join("notify"));
  setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  setenv("WATCHDOG_USEC", "2000000", 1);
  AgentProcess agent(
      {.args = {"-c", cfg},
       .binds = {{virsh, "/usr/bin/virsh"}, {dir_.Join("qemu"), "/etc/libvirt/qemu"}},
       .scratch = dir_.Join("scratch"),
       .hold_stdout_after = "grpc server listening on"});
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  int port = WaitUntilReady(agent, 20s);
  ASSERT_GT(port, 0) << agent.Stderr();
  ASSERT_TRUE(HealthOk(port, 2s));
  auto codes = CallAtOnce(*Stub(port), 1000, 60s);
  EXPECT_EQ(codes[grpc::StatusCode::OK], 1000);
  // Still held: reports, health and the watchdog go on.
  size_t reports = sink.Reports().size();
  EXPECT_TRUE(sink.WaitFor(reports + 2, 10s));
  EXPECT_TRUE(HealthOk(port, 2s));
  bool pinged = false;
  for (int i = 0; i < 60 && !pinged; ++i) {
    pinged = notify.Next(100ms).find("WATCHDOG=1") != std::string::npos;
  }
  EXPECT_TRUE(pinged);
  agent.ReleaseStdout();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
  std::string out = agent.Stdout();
  EXPECT_THAT(out, ::testing::EndsWith("grpc server exit.\nprocess exit.\n"));
  // What was held came out whole, in lines, after the reader came back.
  EXPECT_THAT(out, HasSubstr(R"("msg":"call","call":")"));
  std::regex line(R"((grpc server [^\n]*|\{"level":[^\n]*\}|process exit\.)\n)");
  EXPECT_TRUE(std::regex_replace(out, line, "").empty());
}

// A stop with 1,000 calls waiting and 4 programs running: the waiting calls are answered at
// once, the programs run to their end, nothing starts after the signal, and the stop takes
// about as long as the programs have left.
TEST_F(UnderLoad, AStopStartsNothingAndWaitsOnlyForWhatRuns) {
  std::string started = dir_.Join("started");
  std::string virsh = dir_.WriteFile(
      "virsh", "#!/bin/sh\necho \"$2\" >> " + started + "\nsleep 3\necho ok\n", 0755);
  auto agent = Start(Config("max_calls = 4\n"), virsh);
  int port = port_;
  auto stub = Stub(port);
  std::map<grpc::StatusCode, int> codes;
  std::thread caller([&] { codes = CallAtOnce(*stub, 1000, 600s); });
  auto lines = [&] {
    std::string text = ReadFile(started);
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int i = 0; i < 2000 && lines() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(lines(), 4);
  auto signalled = std::chrono::steady_clock::now();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 6s);
  caller.join();
  EXPECT_EQ(lines(), 4) << "programs started after the stop signal";
  EXPECT_EQ(codes[grpc::StatusCode::OK], 4);
  EXPECT_EQ(codes[grpc::StatusCode::UNAVAILABLE], 996);
}

// Peers whose answers cannot be delivered do not pin the stop: a second stop signal ends the
// agent within seconds, whatever they do.
TEST_F(UnderLoad, PeersThatNeverReadDoNotPinTheStop) {
  std::string virsh = dir_.WriteFile("virsh", "#!/bin/sh\necho ok\n", 0755);
  NotifySocket notify(dir_.Join("notify"));
  setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  auto agent = Start(Config(), virsh);
  int port = port_;
  unsetenv("NOTIFY_SOCKET");
  // Health watchers and power calls (uuid "u1", start_vm) whose answers are stuck.
  StubbornPeers watchers(port, 10, "/grpc.health.v1.Health/Watch", "");
  StubbornPeers callers(port, 10, "/control.VMCreationService/OperationVM",
                        std::string("\x0a\x02u1\x12\x08start_vm", 14));
  ASSERT_EQ(watchers.size() + callers.size(), 20u);
  // The calls have run (their program's line is in the log) when the stop comes.
  for (int i = 0;
       i < 1000 && ReadFile(dir_.Join("agent.log")).find("ExecCmdWithTimeout") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(StopTwice(*agent, notify));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(agent->Wait(10s), 0) << "still running 10 s after the second stop signal";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

// One VM named four ways (lower and upper case, without dashes, by its domain's name in the uuid
// field) and by its domain in a ScaleVM's field: one line of turns, so no two of its runs overlap.
TEST_F(UnderLoad, OneVmNamedInManyWaysTakesOneTurnAtATime) {
  const std::string runs = dir_.Join("runs");
  std::string virsh =
      dir_.WriteFile("virsh",
                     "#!/bin/sh\necho \"start $(date +%s%N)\" >> " + runs +
                         "\nsleep 0.2\necho \"end $(date +%s%N)\" >> " + runs + "\necho ok\n",
                     0755);
  dir_.WriteFile("qemu/vm01.xml",
                 reporter::DomainXml("vm01", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "1048576", "1",
                                     "", {"52:54:00:00:00:01"}));
  std::string cfg = dir_.WriteFile("c.toml", ConfigText({.log_file = dir_.Join("agent.log"),
                                                         .reporter_extra = "ip = \"10.0.0.5\"\n"}));
  auto agent = Start(cfg, virsh);
  int port = port_;
  // The start pass has read the definitions.
  for (int i = 0;
       i < 2000 && Count(ReadFile(dir_.Join("agent.log")), "get vm config cache success") == 0;
       ++i) {
    std::this_thread::sleep_for(5ms);
  }
  const std::vector<std::string> names = {"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
                                          "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE",
                                          "aaaaaaaabbbbccccddddeeeeeeeeeeee", "vm01"};
  const std::vector<std::string> actions = {"start_vm", "reboot_vm", "shutdown_vm", "start_vm"};
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (size_t i = 0; i < names.size(); ++i) {
    callers.emplace_back([&, i] {
      grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + 30s);
      ::control::OperationVMRequest req;
      req.set_uuid(names[i]);
      req.set_action(actions[i]);
      ::control::OperationVMResponse resp;
      if (Stub(port)->OperationVM(&c, req, &resp).ok()) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 4);
  // The runs, in the order their lines were written: each one ends before the next starts.
  std::istringstream in(ReadFile(runs));
  std::string word, previous = "end";
  int starts = 0;
  for (long long at; in >> word >> at;) {
    EXPECT_NE(word, previous) << "two runs of one VM overlapped";
    previous = word;
    starts += word == "start";
  }
  EXPECT_EQ(starts, 4);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0);
}

// A client's own retry policy works against the agent: a refused attempt carries no headers
// (its call id goes in the trailers), so the client may try again, and does until the place is
// free.
TEST_F(UnderLoad, AClientsRetryPolicyRetriesARefusedCall) {
  const std::string started = dir_.Join("holder.started");
  std::string virsh = dir_.WriteFile(
      "virsh",
      "#!/bin/sh\nif [ \"$1\" = reset ]; then touch " + started + "; sleep 1.5; fi\necho ok\n",
      0755);
  auto agent = Start(Config("max_calls = 1\nmax_queued = 0\n"), virsh);
  int port = port_;
  std::thread holder([&] {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 20s);
    ::control::OperationVMRequest req;
    req.set_uuid("u1");
    req.set_action("reboot_vm");
    ::control::OperationVMResponse resp;
    EXPECT_TRUE(Stub(port)->OperationVM(&c, req, &resp).ok());
  });
  for (int i = 0; i < 2000 && !std::filesystem::exists(started); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(std::filesystem::exists(started));
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 1);
  args.SetServiceConfigJSON(R"({"methodConfig": [{
      "name": [{"service": "control.VMCreationService"}],
      "retryPolicy": {"maxAttempts": 5, "initialBackoff": "0.4s", "maxBackoff": "1s",
                      "backoffMultiplier": 2, "retryableStatusCodes": ["RESOURCE_EXHAUSTED"]}}]})");
  auto retrying = ::control::VMCreationService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + 20s);
  ::control::OperationVMRequest req;
  req.set_uuid("u2");
  req.set_action("start_vm");
  ::control::OperationVMResponse resp;
  grpc::Status got = retrying->OperationVM(&c, req, &resp);
  holder.join();
  EXPECT_TRUE(got.ok()) << got.error_code() << ": " << got.error_message();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0);
  EXPECT_GE(Count(ReadFile(dir_.Join("agent.log")), R"("code":"RESOURCE_EXHAUSTED")"), 1u)
      << "no attempt was refused: the test shows nothing";
}

// Clients frozen (stopped, reading nothing) while a 15 MB answer is sent to them: after the
// second stop signal their connections are closed, and the agent ends.
TEST_F(UnderLoad, FrozenClientsDoNotHoldTheStop) {
  std::string virsh =
      dir_.WriteFile("virsh", "#!/bin/sh\nhead -c 15000000 /dev/zero | tr '\\0' x\n", 0755);
  NotifySocket notify(dir_.Join("notify"));
  setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  auto agent = Start(Config(), virsh);
  int port = port_;
  unsetenv("NOTIFY_SOCKET");
  StubbornPeers frozen(port, 4, "/control.VMCreationService/OperationVM",
                       std::string("\x0a\x02u1\x12\x08start_vm", 14), true);
  ASSERT_EQ(frozen.size(), 4u);
  // Every call has its answer on the way (its entry is written when the answer is handed over).
  for (int i = 0; i < 2000 && Count(ReadFile(dir_.Join("agent.log")), "\"msg\":\"call\"") < 4;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(Count(ReadFile(dir_.Join("agent.log")), "\"msg\":\"call\""), 4u);
  ASSERT_TRUE(StopTwice(*agent, notify));
  EXPECT_EQ(agent->Wait(10s), 0) << "still running 10 s after the second stop signal";
}

// A download server that sends one byte every 5 s never stalls; without a deadline of its
// caller the call still fails within 90 s, on the rate.
TEST_F(UnderLoad, ATricklingDownloadWithoutADeadlineFailsOnItsRate) {
  HttpServer http;
  http.Set("/s/t.sh", {.body = std::string(100, 'x'), .mode = HttpResponse::Mode::kTrickle});
  std::string virsh = dir_.WriteFile("virsh", "#!/bin/sh\necho ok\n", 0755);
  std::filesystem::create_directories(dir_.Join("scripts"));
  std::string cfg = dir_.WriteFile(
      "c.toml", ConfigText({.url = http.Base() + "/s/", .log_file = dir_.Join("log")}));
  AgentProcess agent({.args = {"-c", cfg},
                      .binds = {{virsh, "/usr/bin/virsh"},
                                {dir_.Join("scripts"), "/opt/brantix/scripts"},
                                {dir_.Join("qemu"), "/etc/libvirt/qemu"}},
                      .scratch = dir_.Join("scratch")});
  int port = WaitUntilReady(agent, 20s);
  ASSERT_GT(port, 0) << agent.Stderr();
  grpc::ClientContext c;  // no deadline
  ::control::DeleteVMRequest req;
  req.set_script_name("t.sh");
  req.set_script_md5(Md5Hex("x"));
  ::control::DeleteVMResponse resp;
  auto start = std::chrono::steady_clock::now();
  grpc::Status s = Stub(port)->DeleteVM(&c, req, &resp);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90s);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(s.error_message(), HasSubstr("transfer slower than 1024 bytes/s over 30 s"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
}

}  // namespace
}  // namespace brantix::testing
