// The reporting side of the real binary, in a private mount namespace over the libvirt folders,
// sshd_config and /opt/data, with real qcow2 images and a report sink on loopback.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "agent.grpc.pb.h"
#include "center/reporter/testing_domains.h"
#include "gmock/gmock.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "pkg/cmd_client/cmd_client.h"
#include "pkg/ctx/context.h"
#include "testing/report_sink.h"
#include "tests/agent_env.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

class CollectorE2E : public ::testing::Test {
 protected:
  CollectorE2E() {
    for (const char* d : {"qemu", "run", "ssh", "data", "scratch"})
      fs::create_directories(dir_.Join(d));
    dir_.WriteFile("ssh/sshd_config", "Port 22\nListenAddress 192.0.2.10\n");
  }
  void AddDomain(const std::string& name, const std::string& uuid, const std::string& mem,
                 const std::string& vcpu, const std::string& current, int nics, bool disk,
                 bool running) {
    std::vector<std::string> macs;
    for (int i = 0; i < nics; ++i) macs.push_back("52:54:00:aa:00:0" + std::to_string(i));
    dir_.WriteFile("qemu/" + name + ".xml",
                   reporter::DomainXml(name, uuid, mem, vcpu, current, macs));
    if (disk) {
      std::string img = dir_.Join("data/" + name + "img/" + name + ".disk");
      fs::create_directories(fs::path(img).parent_path());
      auto out = cmd_client::ExecProxyWithTimeout(ctx::Background(), 10s, "qemu-img",
                                                  {"create", "-q", "-f", "qcow2", img, "10G"});
      ASSERT_TRUE(out.err.ok()) << out.err;
    }
    if (running) dir_.WriteFile("run/" + name + ".xml", "<domstatus state='running'/>");
  }
  void Start(int interval = 1, const std::string& reporter_extra = "",
             const std::string& tail = "") {
    log_ = dir_.Join("agent.log");
    std::string cfg = dir_.WriteFile("c.toml", ConfigText({.report_addr = sink_.Address(),
                                                           .interval = interval,
                                                           .log_file = log_,
                                                           .level = "debug",
                                                           .reporter_extra = reporter_extra,
                                                           .tail = tail}));
    agent_ = std::make_unique<AgentProcess>(
        AgentProcess::Options{.args = {"-c", cfg},
                              .binds = {{dir_.Join("qemu"), "/etc/libvirt/qemu"},
                                        {dir_.Join("run"), "/var/run/libvirt/qemu"},
                                        {dir_.Join("ssh"), "/etc/ssh"},
                                        {dir_.Join("data"), "/opt/data"}},
                              .scratch = dir_.Join("scratch"),
                              .hung = hung_});
    port_ = WaitUntilReady(*agent_, 20s);
    ASSERT_GT(port_, 0) << agent_->Stderr();
  }
  size_t LogCount(const std::string& msg) {
    std::string log = ReadFile(log_);
    size_t n = 0;
    for (size_t at = 0; (at = log.find("\"msg\":\"" + msg + "\"", at)) != std::string::npos; ++at)
      ++n;
    return n;
  }
  bool WaitForLog(const std::string& msg, size_t times, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (LogCount(msg) < times) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Waits for a report sent from now on for which `ok` holds.
  bool WaitForReport(const std::function<bool(const ::reporter::AgentReport&)>& ok) {
    // `from` is the index of the first report not yet examined: with two reports in, the search
    // starts at the third.
    size_t from = sink_.Reports().size();
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      // The result is not needed: the short wait just lets the loop look at its own deadline
      // again.
      sink_.WaitFor(from + 1, 1s);
      // One snapshot serves both the scan and the new `from`, so a report arriving during the scan
      // is examined on the next turn.
      auto reports = sink_.Reports();
      for (size_t i = from; i < reports.size(); ++i) {
        if (ok(reports[i])) return true;
      }
      from = reports.size();
    }
    return false;
  }
  // An empty result means the domain is not listed at all, which tests use to see an undefined
  // domain disappear.
  static std::string State(const ::reporter::AgentReport& r, const std::string& uuid) {
    auto it = r.virtualmachines().find(uuid);
    return it == r.virtualmachines().end() ? "" : it->second.state();
  }

  // Whether this machine can mount a file system that never answers (FUSE), for the tests that
  // need one.
  bool CanHang() {
#if defined(__SANITIZE_ADDRESS__)
    // The leak check at exit stops every thread first, and one that waits in the kernel for a
    // file system that never answers cannot be stopped: the agent would hang in its exit, in
    // this build only. The rest of AddressSanitizer stays on.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
#endif
    if (access("/dev/fuse", R_OK | W_OK) != 0) return false;
    fs::create_directories(dir_.Join("probe"));
    AgentProcess probe(
        {.scratch = dir_.Join("scratch"), .program = "/bin/true", .hung = {dir_.Join("probe")}});
    return probe.Wait(10s) == 0;
  }
  // The collector's component in the agent's status, once `ok` holds for it (20 s at most).
  brantix::v1::Component Collector(const std::function<bool(const brantix::v1::Component&)>& ok) {
    auto agent = brantix::v1::Agent::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
    brantix::v1::Component found;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      grpc::ClientContext c;
      brantix::v1::StatusResponse s;
      if (!agent->Status(&c, {}, &s).ok()) continue;
      for (const auto& comp : s.components()) {
        if (comp.name() == "collector") found = comp;
      }
      if (ok(found)) break;
    }
    return found;
  }

  TempDir dir_;
  std::vector<std::string> hung_;  // folders of the agent's on a file system that never answers
  ReportSink sink_;
  std::string log_;
  int port_ = 0;
  std::unique_ptr<AgentProcess> agent_;
};

// A watcher sees the host change, each change within a second (a pass follows it) and numbered
// without gaps: a domain defined, a domain's state (and what it was), a domain undefined. What
// was there at the start is not news. One that names where it stopped gets exactly what it
// missed; one of another run gets a resync first.
TEST_F(CollectorE2E, AWatcherSeesTheHostChangeInOrder) {
  AddDomain("vm01", "u1", "1048576", "1", "", 3, true, true);
  Start(3600, "on_change = true\n");
  // The start's pass has looked at the host (it reported): what comes now is news. A domain
  // defined before that look is part of what the agent found at its start.
  ASSERT_TRUE(sink_.WaitFor(1, 20s)) << "no report of the start";
  auto stub = brantix::v1::Agent::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                                              grpc::InsecureChannelCredentials()));
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + 60s);
  auto watch = stub->Watch(&c, {});
  brantix::v1::Event e;
  ASSERT_TRUE(watch->Read(&e));
  EXPECT_EQ(e.kind(), "resync");
  const std::string run = e.run_id();
  const uint64_t first = e.seq() + 1;
  auto next = [&](const std::string& kind) {
    brantix::v1::Event got;
    EXPECT_TRUE(watch->Read(&got));
    EXPECT_EQ(got.kind(), kind);
    EXPECT_EQ(got.run_id(), run);
    return got;
  };
  AddDomain("vm02", "u2", "1048576", "1", "", 3, false, false);
  brantix::v1::Event defined = next("domain_defined");
  EXPECT_EQ(defined.seq(), first);
  EXPECT_EQ(defined.uuid(), "u2");
  EXPECT_EQ(defined.name(), "vm02");
  dir_.WriteFile("run/vm01.xml", "<domstatus state='paused' reason='user' pid='1'>\n");
  brantix::v1::Event paused = next("domain_state");
  EXPECT_EQ(paused.seq(), first + 1);
  EXPECT_EQ(paused.uuid(), "u1");
  EXPECT_EQ(paused.state(), "paused");
  EXPECT_EQ(paused.reason(), "user");
  EXPECT_EQ(paused.detail(), "running");
  fs::remove(dir_.Join("qemu/vm02.xml"));
  brantix::v1::Event undefined = next("domain_undefined");
  EXPECT_EQ(undefined.seq(), first + 2);
  EXPECT_EQ(undefined.name(), "vm02");
  EXPECT_LE(paused.at_unix_nano(), undefined.at_unix_nano());

  // Back from where it stopped: exactly what came after.
  grpc::ClientContext c2;
  c2.set_deadline(std::chrono::system_clock::now() + 60s);
  brantix::v1::WatchRequest again;
  again.set_run_id(run);
  again.set_after_seq(first);
  auto resumed = stub->Watch(&c2, again);
  ASSERT_TRUE(resumed->Read(&e));
  EXPECT_EQ(e.seq(), first + 1);
  EXPECT_EQ(e.kind(), "domain_state");
  ASSERT_TRUE(resumed->Read(&e));
  EXPECT_EQ(e.seq(), first + 2);
  EXPECT_EQ(e.kind(), "domain_undefined");
  // Another run: a resync first.
  grpc::ClientContext c3;
  c3.set_deadline(std::chrono::system_clock::now() + 60s);
  again.set_run_id("another run");
  auto other = stub->Watch(&c3, again);
  ASSERT_TRUE(other->Read(&e));
  EXPECT_EQ(e.kind(), "resync");
  EXPECT_EQ(e.seq(), first + 2);
  // The streams end as the agent stops.
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(20s), 0);
  while (watch->Read(&e)) {
  }
  EXPECT_TRUE(watch->Finish().ok());
}

TEST_F(CollectorE2E, ReportsTheHostAndItsDomains) {
  AddDomain("vm01", "u1", "4194304", "4", "", 3, true, true);
  AddDomain("vm02", "u2", "2097152", "8", "2", 3, true, false);
  AddDomain("twonics", "u3", "1048576", "64", "", 2, true, true);  // counted, left out
  // Two definitions with one UUID share a single map entry, yet both add to the totals.
  AddDomain("dupA", "dup", "1048576", "1", "", 3, true, false);
  AddDomain("dupB", "dup", "1048576", "1", "", 3, true, false);
  Start();
  ASSERT_TRUE(sink_.WaitFor(1, 10s));
  auto r = sink_.Reports()[0];
  EXPECT_EQ(r.ip(), "192.0.2.10");
  // vm02 adds its current 2, not 8, and twonics its 64 although it is not listed: 72 in all.
  EXPECT_EQ(r.usedcore(), 4 + 2 + 64 + 1 + 1);
  EXPECT_EQ(r.usedmem(), 4 + 2 + 1 + 1 + 1);
  EXPECT_EQ(r.freecore(), r.core() - r.usedcore());
  // On a host with fewer than 72 cores the free count goes below zero and is reported so, not cut
  // off at 0.
  EXPECT_LT(r.freecore(), 0);
  // u1, u2 and one entry for the shared "dup".
  ASSERT_EQ(r.virtualmachines_size(), 3);
  const auto& vm01 = r.virtualmachines().at("u1");
  EXPECT_EQ(vm01.core(), 4u);
  EXPECT_EQ(vm01.mem(), 4u);
  EXPECT_EQ(vm01.disk(), 10u);
  EXPECT_EQ(vm01.macs(), "52:54:00:aa:00:00,52:54:00:aa:00:01,52:54:00:aa:00:02");
  EXPECT_EQ(vm01.state(), "running");
  EXPECT_EQ(r.virtualmachines().at("u2").core(), 2u);
  EXPECT_EQ(r.virtualmachines().at("u2").state(), "shutoff");
  EXPECT_GT(r.mem(), 0);

  // Stopping: the loop ends and the process with it.
  agent_->Signal(SIGTERM);
  // The log is read after the exit, so the closing entries are in it.
  EXPECT_EQ(agent_->Wait(15s), 0);
  std::string log = ReadFile(log_);
  EXPECT_THAT(
      log,
      HasSubstr(
          R"("msg":"failed to get macs","error":"missing required information in macAddresses")"));
  // The path is the one the agent sees, and the double slash is part of the logged text.
  EXPECT_THAT(log,
              HasSubstr(R"("msg":"get vm state","stateFile":"/var/run/libvirt/qemu//vm01.xml")"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"collector stopped")"));
}

TEST_F(CollectorE2E, TheLoopOutlivesEveryFailure) {
  // Replaces the constructor's file before the launch, so the first pass finds no address.
  dir_.WriteFile("ssh/sshd_config", "Port 22\n");
  AddDomain("vm01", "u1", "4194304", "4", "", 3, true, true);
  Start();
  ASSERT_TRUE(WaitForLog("failed to get local ip", 1, 10s));
  dir_.WriteFile("ssh/sshd_config", "ListenAddress 192.0.2.11\n");  // read again on every pass
  ASSERT_TRUE(sink_.WaitFor(1, 10s));

  // Odd files among the definitions cost their own entry only: no hang, no flood, and vm01 is
  // still reported.
  dir_.WriteFile("qemu/broken.xml", "<domain><name>");
  // Opening a FIFO with no writer blocks, and /dev/zero never ends: a plain read of either would
  // hold up the loop.
  ASSERT_EQ(mkfifo(dir_.Join("qemu/fifo.xml").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_.Join("qemu/zero.xml"));
  size_t reports = sink_.Reports().size();
  ASSERT_TRUE(WaitForLog("failed to unmarshal vm config file", 2, 10s));
  // Two new reports are awaited because the first may come from a pass that had already begun when
  // the odd files appeared.
  ASSERT_TRUE(sink_.WaitFor(reports + 2, 10s));
  EXPECT_EQ(sink_.Reports().back().virtualmachines_size(), 1);
  EXPECT_EQ(LogCount("failed to get vm config"), 0u);
  EXPECT_THAT(ReadFile(log_), HasSubstr("open /etc/libvirt/qemu/fifo.xml: not a regular file"));
  EXPECT_THAT(ReadFile(log_), HasSubstr("open /etc/libvirt/qemu/zero.xml: not a regular file"));
  for (const char* name : {"broken.xml", "fifo.xml", "zero.xml"})
    fs::remove(dir_.Join("qemu/") + name);

  // A FIFO where the SSH server's configuration should be: the pass fails, the loop goes on.
  fs::remove(dir_.Join("ssh/sshd_config"));
  // mkfifo fails on an existing name, hence the removal before it.
  ASSERT_EQ(mkfifo(dir_.Join("ssh/sshd_config").c_str(), 0600), 0);
  // This message was already logged at the start of the test, so only a count above this one
  // proves a new failure.
  size_t ip_failures = LogCount("failed to get local ip");
  ASSERT_TRUE(WaitForLog("failed to get local ip", ip_failures + 1, 10s));
  EXPECT_THAT(ReadFile(log_), HasSubstr("open /etc/ssh/sshd_config: not a regular file"));
  // Writing without removing the FIFO first would open the pipe instead of creating a regular
  // file.
  fs::remove(dir_.Join("ssh/sshd_config"));
  dir_.WriteFile("ssh/sshd_config", "ListenAddress 192.0.2.11\n");

  // "4 GiB" is not a plain number, so this domain drops out before its cores are counted. The next
  // one has no image: its 2 cores count, but it is not listed.
  AddDomain("units", "u2", "4 GiB", "2", "", 3, true, true);
  AddDomain("nodisk", "u3", "1048576", "2", "", 3, false, true);
  sink_.AnswerCode(3, "try later");
  ASSERT_TRUE(WaitForLog("reporter code error", 1, 10s));
  EXPECT_THAT(ReadFile(log_), HasSubstr(R"("code":3,"msg":"try later")"));
  EXPECT_GE(LogCount("failed to parse memory"), 1u);
  EXPECT_GE(LogCount("failed to get virtual size"), 1u);

  sink_.Stop();
  ASSERT_TRUE(WaitForLog("could not report", 1, 15s));  // repeats are folded
  sink_.AnswerCode(0, "");
  // Taken while the sink is down, so one more report proves that the agent recovered after the
  // restart.
  size_t before = sink_.Reports().size();
  sink_.Start();
  ASSERT_TRUE(sink_.WaitFor(before + 1, 15s));
  auto r = sink_.Reports().back();
  EXPECT_EQ(r.ip(), "192.0.2.11");
  EXPECT_EQ(r.virtualmachines_size(), 1);  // vm01; nodisk is counted only, units not at all
  EXPECT_EQ(r.usedcore(), 4 + 2);

  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(15s), 0);
}

TEST_F(CollectorE2E, ReportsFollowTheHostWithoutWaitingForTheInterval) {
  AddDomain("vm01", "u1", "4194304", "4", "", 3, true, false);
  // With so long an interval, a further report within the waits below must come from a change.
  Start(3600);
  // A report at start, with the disk read by the agent itself.
  ASSERT_TRUE(sink_.WaitFor(1, 10s));
  EXPECT_EQ(State(sink_.Reports()[0], "u1"), "shutoff");
  EXPECT_EQ(sink_.Reports()[0].virtualmachines().at("u1").disk(), 10u);
  // Started, defined, stopped, undefined: each reaches the service long before the interval.
  dir_.WriteFile("run/vm01.xml", "<domstatus state='running'/>");
  ASSERT_TRUE(WaitForReport([](const auto& r) { return State(r, "u1") == "running"; }));
  AddDomain("vm02", "u2", "2097152", "2", "", 3, true, false);
  // The definition is written before its image, so a pass in between may leave vm02 out. State is
  // then empty and the wait goes on.
  ASSERT_TRUE(WaitForReport([](const auto& r) { return State(r, "u2") == "shutoff"; }));
  fs::remove(dir_.Join("run/vm01.xml"));
  // The first report also said "shutoff", but WaitForReport looks only at later ones.
  ASSERT_TRUE(WaitForReport([](const auto& r) { return State(r, "u1") == "shutoff"; }));
  fs::remove(dir_.Join("qemu/vm02.xml"));
  ASSERT_TRUE(WaitForReport([](const auto& r) { return State(r, "u2").empty(); }));
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(15s), 0);
  std::string log = ReadFile(log_);
  EXPECT_THAT(log, HasSubstr(R"("msg":"start to collect data","trigger":"start")"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"start to collect data","trigger":"change")"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(R"("exeCommand":"qemu-img")")));
}

// Switched off, the host is read every interval only, every disk through qemu-img.
TEST_F(CollectorE2E, WithoutFollowingChangesTheHostIsReadAtTheIntervalOnly) {
  AddDomain("vm01", "u1", "4194304", "4", "", 3, true, true);
  Start(1, "on_change = false\n");
  // Nothing changes on the host, so the second report comes from the interval.
  ASSERT_TRUE(sink_.WaitFor(2, 10s));
  EXPECT_EQ(sink_.Reports()[0].virtualmachines().at("u1").disk(), 10u);
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(15s), 0);
  std::string log = ReadFile(log_);
  // The closing brace right after the message shows that no further key follows.
  EXPECT_THAT(log, HasSubstr(R"("msg":"start to collect data"})"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(R"("trigger")")));
  EXPECT_THAT(log, HasSubstr(R"("exeCommand":"qemu-img")"));
}

// libvirt's state and reason per domain, with its QEMU process's figures (only for the process
// that belongs to the run-state file), as metrics; a pause is seen within a second, and the
// report's State stays what it was.
TEST_F(CollectorE2E, PerDomainMetricsShowStateReasonAndTheProcess) {
  AddDomain("vm01", "u1", "4194304", "4", "", 3, true, false);
  AddDomain("vm02", "u2", "1048576", "1", "", 3, true, false);
  // Stand-ins for the QEMU processes: vm01's started before its run-state file was written;
  // vm02's file is older than the process that now has its pid (a pid taken over).
  AgentProcess qemu1({.args = {"60"}, .program = "/bin/sleep"});
  AgentProcess qemu2({.args = {"60"}, .program = "/bin/sleep"});
  // The root element is left open after a leading comment, so state, reason and pid have to come
  // from its start tag.
  auto status = [&](const std::string& name, const std::string& attrs) {
    dir_.WriteFile("run/" + name + ".xml", "<!-- generated -->\n<domstatus " + attrs + ">\n");
  };
  status("vm01", "state='running' reason='booted' pid='" + std::to_string(qemu1.pid()) + "'");
  status("vm02", "state='running' reason='booted' pid='" + std::to_string(qemu2.pid()) + "'");
  auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Must follow the write, which sets the time to now, and precede Start.
  fs::last_write_time(dir_.Join("run/vm02.xml"), hour_ago);
  // Port 0 lets the system choose a free port; the test learns it from the log once "started" is
  // there.
  Start(3600, "", "\n[Metrics]\naddr = \"127.0.0.1:0\"\nper_domain = true\n");
  ASSERT_TRUE(WaitForLog("started", 1, 10s));
  int port = MetricsPort(ReadFile(log_));
  ASSERT_GT(port, 0);
  // The report at start may have arrived before this call, and WaitForReport skips it; any report
  // already in is enough then.
  ASSERT_TRUE(WaitForReport(
                  [](const ::reporter::AgentReport& r) { return r.virtualmachines_size() == 2; }) ||
              sink_.Reports().size() > 0);
  std::string text = Scrape(port);
  EXPECT_THAT(
      text,
      HasSubstr(
          R"(brantix_domain_state{domain="vm01",reason="booted",state="running",uuid="u1"} 1)"));
  EXPECT_THAT(text, HasSubstr(R"(brantix_domain_vcpus{domain="vm01",uuid="u1"} 4)"));
  // 4194304 KiB times 1024.
  EXPECT_THAT(text,
              HasSubstr(R"(brantix_domain_memory_bytes{domain="vm01",uuid="u1"} 4294967296)"));
  EXPECT_THAT(
      text,
      HasSubstr(R"(brantix_domain_disk_capacity_bytes{domain="vm01",uuid="u1"} 10737418240)"));
  // The value depends on the machine, so the match ends at the space before it.
  EXPECT_THAT(text, HasSubstr(R"(brantix_domain_disk_allocation_bytes{domain="vm01",uuid="u1"} )"));
  EXPECT_THAT(text, HasSubstr(R"(brantix_domain_cpu_seconds_total{domain="vm01",uuid="u1"} )"));
  EXPECT_THAT(text, HasSubstr(R"(brantix_domain_resident_memory_bytes{domain="vm01",uuid="u1"} )"));
  EXPECT_THAT(text, Not(HasSubstr(R"(brantix_domain_cpu_seconds_total{domain="vm02")")));
  EXPECT_THAT(text, HasSubstr("brantix_domain_metrics_left_out 0"));

  // Paused by an I/O error: the metric and one entry show it within a second.
  auto paused = std::chrono::steady_clock::now();
  status("vm01", "state='paused' reason='ioerror' pid='" + std::to_string(qemu1.pid()) + "'");
  const std::string want =
      R"(brantix_domain_state{domain="vm01",reason="ioerror",state="paused",uuid="u1"} 1)";
  // The loop only waits; the check after it decides, so a timeout shows the last scrape in the
  // failure.
  while (Scrape(port).find(want) == std::string::npos &&
         std::chrono::steady_clock::now() - paused < 10s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(Scrape(port), HasSubstr(want));
  ASSERT_TRUE(WaitForLog("domain state changed", 1, 5s));
  std::string log = ReadFile(log_);
  EXPECT_THAT(log, HasSubstr(R"("domain":"vm01","uuid":"u1","state":"paused","reason":"ioerror")"));
  // The states found at start are not changes: only vm01's pause is logged.
  EXPECT_EQ(LogCount("domain state changed"), 1u);
  // The report knows no pause: the latest one still calls vm01 running.
  EXPECT_EQ(State(sink_.Reports().back(), "u1"), "running");
  // A domain that is gone takes its series along.
  fs::remove(dir_.Join("qemu/vm02.xml"));
  auto removed = std::chrono::steady_clock::now();
  while (Scrape(port).find(R"(domain="vm02")") != std::string::npos &&
         std::chrono::steady_clock::now() - removed < 10s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(Scrape(port), Not(HasSubstr(R"(domain="vm02")")));
}

// A file system that never answers (a hung NFS server, a FUSE stand-in) holds neither the
// reports nor the stop: a disk image there is left behind (its domain left out for its disk
// size), the passes go on, and the agent stops at once beside the read that still waits.
TEST_F(CollectorE2E, ADiskOnAHungFileSystemHoldsNeitherTheReportsNorTheStop) {
  if (!CanHang()) GTEST_SKIP() << "no FUSE mounts here";
  AddDomain("vm1", "11111111-1111-1111-1111-111111111111", "1048576", "2", "", 1, false, true);
  hung_ = {"/opt/data/vm1img"};
  Start(1);
  EXPECT_TRUE(WaitForLog("failed to get virtual size", 1, 20s));
  EXPECT_THAT(ReadFile(log_),
              ::testing::HasSubstr("reading /opt/data/vm1img/vm1.disk took longer than 5 s"));
  EXPECT_TRUE(WaitForReport([](const ::reporter::AgentReport&) { return true; }))
      << "the passes stopped";
  const auto stop = std::chrono::steady_clock::now();
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(10s), 0) << "the stop waited for the hung file system";
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 10s);
}

// With the definitions' folder on a file system that never answers, each pass fails saying why
// instead of hanging, the collector turns NOT_SERVING, and the agent stops at once.
TEST_F(CollectorE2E, HungDefinitionsFailThePassesAndHoldNotTheStop) {
  if (!CanHang()) GTEST_SKIP() << "no FUSE mounts here";
  hung_ = {"/etc/libvirt/qemu"};
  Start(1);
  brantix::v1::Component c =
      Collector([](const brantix::v1::Component& x) { return x.health() == "NOT_SERVING"; });
  EXPECT_EQ(c.health(), "NOT_SERVING");
  EXPECT_THAT(c.reason(), ::testing::HasSubstr("reading the domain definitions"));
  EXPECT_TRUE(sink_.Reports().empty());
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(10s), 0) << "the stop waited for the hung file system";
}

}  // namespace
}  // namespace brantix::testing
