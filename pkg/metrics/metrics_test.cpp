/*
 * Exercises the metrics from the outside, as a scrape would see them. The first test feeds events
 * to a Metrics, looks for the series they must give in its text, and hands the same text to
 * promtool. The endpoint tests listen on loopback with port 0 and ask port() for the number the
 * system picked, so they need no fixed port. One makes two endpoints compete for a port; the other
 * scrapes over a raw socket while slow clients hold connections open.
 */
#include "pkg/metrics/metrics.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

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
  m.ControlCall("Status", "OK", 0.001);
  // A method that is not among the known names is expected under method="unknown", so the label
  // does not carry the caller's text.
  m.ControlCall("NoSuchMethod", "UNIMPLEMENTED", 0);
  m.ProgramStarted("virsh");
  m.ProgramEnded("virsh", "ok");
  m.ProgramStarted("script");  // still running
  m.ScriptDownload("digest_mismatch");
  m.CollectorPass("reported", 0.2, {{"running", 3}, {"shutoff", 1}}, {{"disk_size", 2}},
                  1765700000);
  // This failed pass brings empty maps and time 0, yet the text must still show 3 running domains,
  // 2 left out and 1765700000: a failure leaves the last delivered report's figures alone.
  m.CollectorPass("connect", 0.1, {}, {}, 0);
  std::string text = m.Text();
  // These are plain substrings, so label order matters. Buckets are cumulative: the 1.5 s call
  // counts in le="2.5". The process figures end in a space because their values vary.
  for (const char* want :
       {R"(brantix_control_calls_total{code="OK",method="OperationVM"} 2)",
        R"(brantix_control_calls_total{code="UNKNOWN",method="CreateVM"} 1)",
        R"(brantix_control_calls_total{code="OK",method="Status"} 1)",
        R"(brantix_control_calls_total{code="UNIMPLEMENTED",method="unknown"} 1)",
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
        R"(brantix_build_info{commit="abc1234",digests="md5,sha256,sha512",version="v0.1.0"} 1)",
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
  // The shell's 2>&1 puts complaints into `out` too; if promtool cannot be run, the shell's
  // nonzero status fails the test.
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
  // What follows the prefix is the system's reason, so it is left open.
  EXPECT_THAT(std::string(s.message()),
              HasSubstr("listen tcp 127.0.0.1:" + std::to_string(taken.port()) + ": "));
}

// Gives a connected blocking socket that the caller closes, or -1.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Ten clients that send their request a byte at a time and never finish it: a scrape beside
// them is still answered at once.
TEST(Endpoint, SlowClientsDoNotBlindTheScrape) {
  Metrics m("v", "c");
  Endpoint endpoint("127.0.0.1:0", m);
  ASSERT_TRUE(endpoint.Start().ok());
  std::vector<int> slow;
  // Ten is below Endpoint::kWorkers (12), so two workers remain even if each slow client holds
  // one.
  for (int i = 0; i < 10; ++i) {
    int fd = Connect(endpoint.port());
    ASSERT_GE(fd, 0);
    // The 31 bytes are the request line (23 with its CRLF) and "X-Slow: " (8); no blank line
    // follows, so the headers stay open.
    send(fd, "GET /metrics HTTP/1.1\r\nX-Slow: ", 31, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int fd : slow) send(fd, "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  auto start = std::chrono::steady_clock::now();
  int fd = Connect(endpoint.port());
  ASSERT_GE(fd, 0);
  // With HTTP/1.0 and no keep-alive the server closes after its answer, which is what ends the
  // recv loop below.
  std::string req = "GET /metrics HTTP/1.0\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, n);
  close(fd);
  // One second is well under kRequestTimeout (5 s), so the scrape cannot pass merely because the
  // slow requests timed out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_THAT(response, HasSubstr("brantix_build_info"));
  // The thread is joined before the sockets close, so it never writes to a closed descriptor.
  done = true;
  trickle.join();
  for (int s : slow) close(s);
}

}  // namespace
}  // namespace brantix::metrics
