#include "center/reporter/reporter.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "center/reporter/pyhost.h"
#include "center/reporter/reporter_test.h"
#include "center/reporter/run_state.h"
#include "center/reporter/testing_domains.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/proto/reporter/report.h"
#include "testing/certs.h"
#include "testing/log_capture.h"
#include "testing/report_sink.h"
#include "testing/tempdir.h"

namespace brantix::reporter {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The stale-domain rule, pass by pass: the last good facts stand in for at most keep passes
// after a failed probe (told once), then the domain is left out (told once), and a complete
// observation ends it (told); a memory that cannot be read, no good facts or keep 0 never
// stand in.
TEST(NextStale, GoodFactsStandInForAFewPassesOnly) {
  struct Case {
    std::string_view missing;
    bool has_good;
    int stale, keep;
    StaleStep want;
  } cases[] = {
      {"", false, 0, 2, {.stale = 0}},
      {"", true, 3, 2, {.stale = 0, .tell_back = true}},
      {"disk_size", true, 0, 2, {.stand_in = true, .stale = 1, .tell_kept = true}},
      {"macs", true, 1, 2, {.stand_in = true, .stale = 2}},
      {"state", true, 2, 2, {.stale = 3, .tell_left_out = true}},
      {"state", true, 3, 2, {.stale = 3}},
      {"memory", true, 0, 2, {.stale = 0}},
      {"disk_size", false, 0, 2, {.stale = 0}},
      {"disk_size", true, 0, 0, {.stale = 0}},
      {"disk_size", true, 1, 0, {.stale = 1}},
  };
  for (const Case& c : cases) {
    StaleStep got = NextStale(c.missing, c.has_good, c.stale, c.keep);
    SCOPED_TRACE(::testing::Message() << c.missing << " good " << c.has_good << " stale " << c.stale
                                      << " keep " << c.keep);
    EXPECT_EQ(got.stand_in, c.want.stand_in);
    EXPECT_EQ(got.stale, c.want.stale);
    EXPECT_EQ(got.tell_kept, c.want.tell_kept);
    EXPECT_EQ(got.tell_left_out, c.want.tell_left_out);
    EXPECT_EQ(got.tell_back, c.want.tell_back);
  }
}

// Control calls find a domain's uuid in what the last pass read, by the name of its file: a
// domain defined since is not known until a pass has read it, and one undefined is forgotten.
TEST_F(CollectorTest, TheIndexOfDomainsFollowsThePasses) {
  AddDomain("vm01", "u1", "4194304", "4", "", 3, "1G", true);
  EXPECT_EQ(index_.UuidOf("vm01"), "");
  reporter_->collector();
  EXPECT_EQ(index_.UuidOf("vm01"), "u1");
  AddDomain("vm02", "u2", "4194304", "4", "", 3, "1G", true);
  EXPECT_EQ(index_.UuidOf("vm02"), "");
  std::set<std::string> changed = {"vm02"};
  reporter_->collector(&changed);
  EXPECT_EQ(index_.UuidOf("vm02"), "u2");
  std::filesystem::remove(dir_.Join("qemu/vm01.xml"));
  reporter_->collector();
  EXPECT_EQ(index_.UuidOf("vm01"), "");
  EXPECT_EQ(index_.UuidOf("vm02"), "u2");
  EXPECT_EQ(index_.UuidOf("../vm02"), "");
}

// A uuid that cannot be one (too long, empty, blanks in it) leaves its domain out, with an error
// that names its file; the others are reported.
TEST_F(CollectorTest, AUuidThatIsNotOneLeavesItsDomainOut) {
  AddDomain("vm01", "u1", "4194304", "4", "", 3, "1G", true);
  AddDomain("huge", std::string(100000, 'a'), "4194304", "4", "", 3, "1G", true);
  AddDomain("blank", "a b", "4194304", "4", "", 3, "1G", true);
  PassOutcome o = reporter_->collector();
  EXPECT_TRUE(o.delivered) << o.error;
  ASSERT_TRUE(sink_.WaitFor(1, 5s));
  ::reporter::AgentReport r = sink_.Reports()[0];
  ASSERT_EQ(r.virtualmachines_size(), 1);
  EXPECT_TRUE(r.virtualmachines().contains("u1"));
  auto errors = testing::LogCapture::Get().WithMsg("failed to unmarshal vm config file");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0] + errors[1], ::testing::HasSubstr("huge.xml"));
  EXPECT_THAT(errors[0] + errors[1], ::testing::HasSubstr("(100000 bytes) is not a uuid"));
  EXPECT_LT(errors[0].size() + errors[1].size(), 4096u);
}

TEST_F(CollectorTest, APassReportsWhatItFindsAndCountsWhatItLeavesOut) {
  AddDomain("vm01", "u1", "4194304", "4", "", 3, "20G", true);
  AddDomain("vm02", "u2", "1572864", "8", "2", 3, "2560M", false);  // 1.5 GiB -> 1; current 2
  AddDomain("twonics", "u3", "2097152", "3", "", 2, "1G", true);    // counted, left out
  AddDomain("units", "u4", "4 GiB", "16", "", 3, "1G", true);       // counts nowhere
  AddDomain("nodisk", "u5", "1048576", "1", "", 3, "", true);       // counted, left out
  AddDomain("dupA", "same", "1048576", "x", "", 3, "1G", false);    // Core 0 from "x"
  AddDomain("dupB", "same", "1048576", "1", "", 3, "1G", false);
  PassOutcome o = reporter_->collector();
  EXPECT_TRUE(o.delivered) << o.error;
  EXPECT_EQ(o.reported_by_state, (std::map<std::string, int>{{"running", 1}, {"shutoff", 3}}));
  EXPECT_EQ(o.left_out, (std::map<std::string, int>{{"memory", 1}, {"disk_size", 1}, {"macs", 1}}));
  ASSERT_TRUE(sink_.WaitFor(1, 5s));
  ::reporter::AgentReport r = sink_.Reports()[0];
  EXPECT_EQ(r.ip(), "10.0.0.5");
  EXPECT_EQ(r.core(), 8);
  EXPECT_EQ(r.mem(), 16);
  EXPECT_EQ(r.freemem(), 5);
  EXPECT_EQ(r.usedcore(), 4 + 2 + 3 + 1 + 0 + 1);
  EXPECT_EQ(r.usedmem(), 4 + 1 + 2 + 1 + 1 + 1);
  EXPECT_EQ(r.freecore(), 8 - 11);  // more vCPUs than processors: negative, not clamped
  ASSERT_EQ(r.virtualmachines_size(), 3);
  const auto& vm01 = r.virtualmachines().at("u1");
  EXPECT_EQ(vm01.core(), 4u);
  EXPECT_EQ(vm01.mem(), 4u);
  EXPECT_EQ(vm01.disk(), 20u);
  EXPECT_EQ(vm01.macs(), "52:54:00:00:00:00,52:54:00:00:00:01,52:54:00:00:00:02");
  EXPECT_EQ(vm01.state(), "running");
  EXPECT_EQ(vm01.name(), "vm01");
  const auto& vm02 = r.virtualmachines().at("u2");
  EXPECT_EQ(vm02.core(), 2u);
  EXPECT_EQ(vm02.mem(), 1u);
  EXPECT_EQ(vm02.disk(), 2u);  // whole GiB of the byte count qemu-img gives
  EXPECT_EQ(vm02.state(), "shutoff");
  EXPECT_TRUE(r.virtualmachines().contains("same"));

  // The entries of what was left out name the domain and its definition.
  EXPECT_THAT(testing::LogCapture::Get().WithMsg("failed to parse memory")[0],
              HasSubstr(R"("error":"memory \"4 GiB\" is not a decimal number","memory":"4 GiB",)"
                        R"("domain":"units","filePath":")" +
                        paths_.domain_dir + R"(units.xml"})"));
  EXPECT_THAT(
      testing::LogCapture::Get().WithMsg("failed to get macs")[0],
      HasSubstr(R"("domain":"twonics","filePath":")" + paths_.domain_dir + "twonics.xml\"}"));
  auto domains = testing::LogCapture::Get().WithMsg("get vm config successful");
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_THAT(domains[0],
              HasSubstr("\"domains\":{\"" + paths_.domain_dir + "dupA.xml\":{\"Name\":\"dupA\""));
  EXPECT_THAT(testing::LogCapture::Get().WithMsg("reporter data successful")[0],
              HasSubstr("\"report\":\"IP: \\\"10.0.0.5\\\""));
  EXPECT_EQ(Count("reporter data successful"), 2u);
}

TEST_F(CollectorTest, AnEmptyHostReportsNoMachines) {
  PassOutcome o = reporter_->collector();
  EXPECT_TRUE(o.delivered) << o.error;
  ASSERT_TRUE(sink_.WaitFor(1, 5s));
  auto r = sink_.Reports()[0];
  EXPECT_EQ(r.virtualmachines_size(), 0);
  EXPECT_EQ(r.usedcore(), 0);
  EXPECT_EQ(r.usedmem(), 0);
  EXPECT_EQ(r.freecore(), r.core());
}

// Each failure ends the pass at its step, with its line (the lines are what operators read).
TEST_F(CollectorTest, FailuresEndThePassAtTheirStep) {
  sink_.AnswerCode(3, "rejected");
  PassOutcome o = reporter_->collector();
  EXPECT_FALSE(o.delivered);
  EXPECT_EQ(o.failed_step, "code");
  EXPECT_EQ(o.error, "code 3: rejected");
  auto line = testing::LogCapture::Get().WithMsg("reporter code error");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_THAT(line[0], HasSubstr(R"("code":3,"msg":"rejected"})"));
  sink_.AnswerCode(0, "");

  sink_.Stop();
  EXPECT_EQ(reporter_->collector().failed_step, "report");
  sink_.Start();

  // A bad definition costs its own domain only: the pass still reports.
  dir_.WriteFile("qemu/bad.xml", "<domain>");
  o = reporter_->collector();
  EXPECT_TRUE(o.delivered) << o.failed_step << ": " << o.error;
  EXPECT_EQ(Count("failed to unmarshal vm config file"), 1u);
  fs::remove(dir_.Join("qemu/bad.xml"));

  dir_.WriteFile("meminfo", "");
  EXPECT_EQ(reporter_->collector().failed_step, "memory");

  dir_.WriteFile("sshd_config", "Port 22\n");
  o = reporter_->collector();
  EXPECT_EQ(o.failed_step, "local_ip");
  EXPECT_EQ(o.error, "ListenAddress not found");
  auto ip = testing::LogCapture::Get().WithMsg("failed to get local ip");
  ASSERT_EQ(ip.size(), 1u);
  EXPECT_THAT(ip[0], HasSubstr(R"("error":"ListenAddress not found","path":")" +
                               paths_.sshd_config + "\"}"));
  EXPECT_EQ(sink_.Reports().size(), 2u);  // the one answered with code 3, the one past bad.xml

  // Without the line, an address set as it is, or the local address of the route to the
  // service, is reported instead.
  dir_.WriteFile("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 5242880 kB\n");
  // (What is tested here is the address: a pass that could not reach the service is run
  // again, see Deliver.)
  auto deliver = [&] { return Deliver(); };
  reporter_->Configure({.report_addr = sink_.Address(), .ip = "192.0.2.7"});
  o = deliver();
  ASSERT_TRUE(o.delivered) << o.failed_step << ": " << o.error;
  EXPECT_EQ(sink_.Reports().back().ip(), "192.0.2.7");
  reporter_->Configure({.report_addr = sink_.Address(), .ip = "auto"});
  o = deliver();
  ASSERT_TRUE(o.delivered) << o.failed_step << ": " << o.error;
  EXPECT_EQ(sink_.Reports().back().ip(), "127.0.0.1");
}

// Texts from the host's files reach the wire as valid UTF-8, so that the service can decode the
// report at all: each byte that is not part of valid UTF-8 becomes U+FFFD, nothing else changes.
TEST_F(CollectorTest, HostTextsGoOnTheWireAsValidUtf8) {
  AddDomain("caf\xc3\xa9\xff",
            "u\xfe"
            "1",
            "1048576", "1", "", 3, "", false);
  fs::create_directories(dir_.Join("data/caf\xc3\xa9\xffimg"));
  ASSERT_TRUE(reporter_
                  ->execCmdWithTimeout(
                      "qemu-img", {"create", "-q", "-f", "qcow2",
                                   dir_.Join("data/caf\xc3\xa9\xffimg/caf\xc3\xa9\xff.disk"), "1G"})
                  .ok());
  dir_.WriteFile("sshd_config", "ListenAddress 10.0.0.\x80\n");
  reporter_->collector();
  ASSERT_TRUE(sink_.WaitFor(1, 5s)) << testing::LogCapture::Get().Lines().back();
  ::reporter::AgentReport r = sink_.Reports()[0];
  EXPECT_EQ(r.ip(), "10.0.0.\xef\xbf\xbd");
  ASSERT_TRUE(
      r.virtualmachines().contains("u\xef\xbf\xbd"
                                   "1"));
  const auto& vm = r.virtualmachines().at(
      "u\xef\xbf\xbd"
      "1");
  EXPECT_EQ(vm.name(), "caf\xc3\xa9\xef\xbf\xbd");
  EXPECT_EQ(vm.uuid(),
            "u\xef\xbf\xbd"
            "1");
}

// A probe that fails for a pass or two does not take the domain out of the report: its last good
// facts stand in for keep_stale_passes passes; a definition that is gone leaves at once.
TEST_F(CollectorTest, ADomainWhoseProbeFailsStaysForAFewPasses) {
  AddDomain("vm01", "u1", "4194304", "4", "", 3, "20G", true);
  AddDomain("vm02", "u2", "1048576", "1", "", 3, "1G", false);
  const std::string img = dir_.Join("data/vm01img/vm01.disk");
  ASSERT_TRUE(reporter_->collector().delivered);
  fs::rename(img, img + ".away");
  for (int pass = 1; pass <= 4; ++pass) {
    PassOutcome o = reporter_->collector();
    ASSERT_TRUE(o.delivered) << o.error;
    auto r = sink_.Reports().back();
    if (pass <= 3) {
      ASSERT_TRUE(r.virtualmachines().contains("u1")) << pass;
      EXPECT_EQ(r.virtualmachines().at("u1").disk(), 20u);
      EXPECT_EQ(r.virtualmachines().at("u1").state(), "running");
      EXPECT_EQ(o.stale, 1);
      EXPECT_TRUE(o.left_out.empty());
    } else {
      EXPECT_FALSE(r.virtualmachines().contains("u1"));  // past the three passes
      EXPECT_EQ(o.left_out, (std::map<std::string, int>{{"disk_size", 1}}));
      EXPECT_EQ(o.stale, 0);
    }
  }
  EXPECT_EQ(Count("domain kept from its last good pass"), 1u);
  EXPECT_EQ(Count("domain left out: its probe failed past keep_stale_passes"), 1u);
  auto kept = testing::LogCapture::Get().WithMsg("domain kept from its last good pass");
  EXPECT_THAT(kept[0], HasSubstr(R"("domain":"vm01")"));
  EXPECT_THAT(kept[0], HasSubstr(R"("failed":"disk_size")"));
  fs::rename(img + ".away", img);
  ASSERT_TRUE(reporter_->collector().delivered);
  EXPECT_TRUE(sink_.Reports().back().virtualmachines().contains("u1"));
  EXPECT_EQ(Count("domain observed again"), 1u);

  // A definition that is gone leaves at once, kept facts or not.
  fs::rename(img, img + ".away");
  ASSERT_TRUE(Deliver().delivered);
  EXPECT_TRUE(sink_.Reports().back().virtualmachines().contains("u1"));
  fs::remove(dir_.Join("qemu/vm01.xml"));
  ASSERT_TRUE(Deliver().delivered);
  EXPECT_FALSE(sink_.Reports().back().virtualmachines().contains("u1"));
  EXPECT_TRUE(sink_.Reports().back().virtualmachines().contains("u2"));

  // 0: left out at once, as before.
  AddDomain("vm03", "u3", "1048576", "1", "", 3, "1G", false);
  reporter_->Configure({.report_addr = sink_.Address(), .keep_stale_passes = 0});
  ASSERT_TRUE(Deliver().delivered);
  fs::remove(dir_.Join("data/vm03img/vm03.disk"));
  ASSERT_TRUE(Deliver().delivered);
  EXPECT_FALSE(sink_.Reports().back().virtualmachines().contains("u3"));
}

// libvirt's state and reason come from the head of the run-state file; the report's State stays
// what it always was (present: running). A change of either is one log entry.
TEST_F(CollectorTest, RunStatesSayWhyAndTheirChangesAreLoggedOnce) {
  AddDomain("vm01", "u1", "1048576", "1", "", 3, "1G", false);
  Run("vm01", "state='paused' reason='ioerror' pid='999999999'");
  reporter_->Configure({.report_addr = sink_.Address(), .samples = true});
  ASSERT_TRUE(reporter_->collector().delivered);
  EXPECT_EQ(sink_.Reports().back().virtualmachines().at("u1").state(), "running");
  auto samples = reporter_->Samples();
  ASSERT_EQ(samples->size(), 1u);
  EXPECT_EQ((*samples)[0].run,
            (RunState{.state = "paused", .reason = "ioerror", .pid = 999999999}));
  EXPECT_EQ((*samples)[0].memory_bytes, 1073741824u);
  EXPECT_EQ((*samples)[0].disk_capacity_bytes, 1073741824u);
  auto changed = testing::LogCapture::Get().WithMsg("domain state changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_THAT(changed[0], HasSubstr(R"("level":"warn")"));
  EXPECT_THAT(changed[0], HasSubstr(R"("state":"paused","reason":"ioerror")"));
  ASSERT_TRUE(reporter_->collector().delivered);
  EXPECT_EQ(Count("domain state changed"), 1u);  // nothing changed

  Run("vm01", "state='running' reason='unpaused' pid='999999999'");
  ASSERT_TRUE(reporter_->collector().delivered);
  changed = testing::LogCapture::Get().WithMsg("domain state changed");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_THAT(changed[1], HasSubstr(R"("state":"running","reason":"unpaused","was":"paused")"));

  // Destroyed: the run-state file goes, the domain's log says why.
  fs::create_directories(dir_.Join("log"));
  dir_.WriteFile("log/vm01.log",
                 "2026-12-15 08:00:00.000+0000: starting up\n"
                 "2026-12-15 09:00:00.000+0000: shutting down, reason=destroyed\n");
  fs::remove(dir_.Join("run/vm01.xml"));
  ASSERT_TRUE(reporter_->collector().delivered);
  EXPECT_EQ(sink_.Reports().back().virtualmachines().at("u1").state(), "shutoff");
  changed = testing::LogCapture::Get().WithMsg("domain state changed");
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_THAT(changed[2], HasSubstr(R"("state":"shutoff","reason":"destroyed","was":"running")"));
}

// What cannot be read or understood falls back to what the file's presence says, told once.
TEST_F(CollectorTest, OddRunStateFilesAreTakenAsRunning) {
  AddDomain("vm01", "u1", "1048576", "1", "", 3, "1G", false);
  struct Case {
    std::string content, why;
  } cases[] = {
      {"<domstatus state='runn", "its domstatus element is cut short"},
      {"<domstatus state='dancing' pid='1'>", "dancing\\\" is not one libvirt has"},
      {"not xml at all", "no domstatus element at its head"},
  };
  for (const Case& c : cases) {
    testing::LogCapture::Get().Clear();
    dir_.WriteFile("run/vm01.xml", c.content);
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_TRUE(reporter_->collector().delivered);
      EXPECT_EQ(sink_.Reports().back().virtualmachines().at("u1").state(), "running");
    }
    auto odd =
        testing::LogCapture::Get().WithMsg("run-state file not understood, taken as running");
    ASSERT_EQ(odd.size(), 1u) << c.content;
    EXPECT_THAT(odd[0], HasSubstr(c.why));
  }
  // A large file: only its head is read.
  {
    std::ofstream big(dir_.Join("run/vm01.xml"));
    big << "<domstatus state='paused' reason='enospc' pid='7'>\n";
  }
  fs::resize_file(dir_.Join("run/vm01.xml"), 100 << 20);
  reporter_->Configure({.report_addr = sink_.Address(), .samples = true});
  ASSERT_TRUE(reporter_->collector().delivered);
  EXPECT_EQ((*reporter_->Samples())[0].run.reason, "enospc");
}

TEST(RunStateHead, AttributesInAnyOrderAndQuote) {
  struct Case {
    std::string head;
    RunState want;
  } cases[] = {
      {"<domstatus state='running' reason='booted' pid='4242'>", {"running", "booted", 4242}},
      {"<?xml?>\n<domstatus  pid=\"17\"\n  reason = \"user\" state=\"paused\" >",
       {"paused", "user", 17}},
      {"<domstatus state='shutoff'/>", {"shutoff", "", 0}},
      {"<domstatus state='running' pid='-3' xreason='x'>", {"running", "", 0}},
  };
  for (const Case& c : cases) {
    absl::StatusOr<RunState> got = ParseStatusHead(c.head);
    ASSERT_TRUE(got.ok()) << c.head << got.status();
    EXPECT_EQ(*got, c.want) << c.head;
  }
  EXPECT_EQ(ShutdownReason("x: shutting down, reason=shutdown\ny: shutting down, reason=crashed\n"),
            "crashed");
  EXPECT_EQ(ShutdownReason("no such line"), "");
}

}  // namespace
}  // namespace brantix::reporter
