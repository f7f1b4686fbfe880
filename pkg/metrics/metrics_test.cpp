#include "pkg/metrics/metrics.h"

#include <cstdio>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/tempdir.h"

namespace brantix::metrics {
namespace {

using ::testing::HasSubstr;

// What happened shows in the exposition, and the exposition is what Prometheus accepts.
TEST(Metrics, CountWhatHappenedAndPassPromtool) {
  Metrics m("v0.1.0", "abc1234");
  m.ControlCall("OperationVM", "OK", 0.003);
  m.ControlCall("OperationVM", "OK", 0.004);
  m.ControlCall("CreateVM", "UNKNOWN", 1.5);
  m.ProgramStarted("virsh");
  m.ProgramEnded("virsh", "ok");
  m.ProgramStarted("script");  // still running
  m.ScriptDownload("digest_mismatch");
  m.CollectorPass("reported", 0.2, {{"running", 3}, {"shutoff", 1}}, {{"disk_size", 2}},
                  1765700000);
  m.CollectorPass("connect", 0.1, {}, {}, 0);
  std::string text = m.Text();
  for (const char* want :
       {R"(brantix_control_calls_total{code="OK",method="OperationVM"} 2)",
        R"(brantix_control_calls_total{code="UNKNOWN",method="CreateVM"} 1)",
        R"(brantix_control_call_duration_seconds_bucket{method="CreateVM",le="2.5"} 1)",
        R"(brantix_program_runs_total{kind="virsh",outcome="ok"} 1)",
        R"(brantix_programs_running{kind="script"} 1)",
        R"(brantix_programs_running{kind="virsh"} 0)",
        R"(brantix_script_downloads_total{outcome="digest_mismatch"} 1)",
        R"(brantix_collector_passes_total{outcome="reported"} 1)",
        R"(brantix_collector_passes_total{outcome="connect"} 1)",
        R"(brantix_collector_pass_duration_seconds_count 2)",
        R"(brantix_collector_domains_reported{state="running"} 3)",
        R"(brantix_collector_domains_left_out{reason="disk_size"} 2)",
        R"(brantix_collector_domains_left_out{reason="macs"} 0)",
        R"(brantix_collector_last_report_timestamp_seconds 1765700000)",
        R"(brantix_build_info{commit="abc1234",version="v0.1.0"} 1)",
        "process_resident_memory_bytes ",
        "process_cpu_seconds_total ",
        "process_open_fds ",
        "process_start_time_seconds ",
        "process_max_fds "}) {
    EXPECT_THAT(text, HasSubstr(want));
  }

  testing::TempDir dir;
  std::string file = dir.WriteFile("metrics.txt", text);
  std::string cmd = "promtool check metrics < " + file + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "") << "promtool has remarks";
}

TEST(Endpoint, AnAddressThatCannotBeListenedOnIsAnError) {
  Metrics m("", "");
  Endpoint taken("127.0.0.1:0", m);
  ASSERT_TRUE(taken.Start().ok());
  Endpoint again("127.0.0.1:" + std::to_string(taken.port()), m);
  absl::Status s = again.Start();
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()),
              HasSubstr("listen tcp 127.0.0.1:" + std::to_string(taken.port()) + ": "));
}

}  // namespace
}  // namespace brantix::metrics
