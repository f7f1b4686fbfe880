#pragma once
// The reporter's test fixture: a host made of files in a temporary folder, a report sink, and
// the pass that reports to it. For the reporter's tests only.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "center/reporter/reporter.h"
#include "center/reporter/testing_domains.h"
#include "gtest/gtest.h"
#include "pkg/cmd_client/cmd_client.h"
#include "testing/log_capture.h"
#include "testing/report_sink.h"
#include "testing/tempdir.h"

namespace brantix::reporter {

class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() {
    testing::LogCapture::Get().Clear();
    paths_.domain_dir = dir_.Join("qemu/");
    paths_.state_dir = dir_.Join("run/");
    paths_.disk_format = dir_.Join("data/%simg/%s.disk");
    paths_.sshd_config = dir_.WriteFile("sshd_config", "Port 22\nListenAddress 10.0.0.5\n");
    paths_.meminfo = dir_.WriteFile("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 5242880 kB\n");
    paths_.log_dir = dir_.Join("log/");
    paths_.proc = dir_.Join("proc");
    paths_.processors = 8;
    std::filesystem::create_directories(paths_.domain_dir);
    std::filesystem::create_directories(paths_.state_dir);
    Start();
  }
  // A pass, run again when it could not reach the service (under ThreadSanitizer gRPC now and
  // then fails a connect with a stray errno), as the collector would. Only where an extra pass
  // changes nothing the test looks at.
  PassOutcome Deliver() {
    PassOutcome p;
    for (int attempt = 0; attempt < 3 && !p.delivered; ++attempt) {
      p = reporter_->collector();
      if (p.failed_step != "report" && p.failed_step != "connect") break;
    }
    return p;
  }
  void Start() {
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    context_ = ctx::NewContext(c, cancel);
    reporter_ = std::make_unique<Reporter>(
        context_, Reporter::Options{.paths = paths_,
                                    .runner = &runner_,
                                    .settings = {.report_addr = sink_.Address()},
                                    .index = &index_});
  }
  // A domain with a real qcow2 image of `disk` and, when `running`, a run-state file.
  void AddDomain(const std::string& name, const std::string& uuid, const std::string& mem,
                 const std::string& vcpu, const std::string& current, int nics,
                 const std::string& disk, bool running) {
    std::vector<std::string> macs;
    for (int i = 0; i < nics; ++i) macs.push_back("52:54:00:00:00:0" + std::to_string(i));
    dir_.WriteFile("qemu/" + name + ".xml", DomainXml(name, uuid, mem, vcpu, current, macs));
    if (!disk.empty()) {
      std::string img = dir_.Join("data/" + name + "img/" + name + ".disk");
      std::filesystem::create_directories(std::filesystem::path(img).parent_path());
      ASSERT_TRUE(
          reporter_->execCmdWithTimeout("qemu-img", {"create", "-q", "-f", "qcow2", img, disk})
              .ok());
    }
    if (running) Run(name, "state='running' reason='booted' pid='999999999'");
  }
  // A run-state file for `name` whose domstatus element has `attributes`.
  void Run(const std::string& name, const std::string& attributes) {
    dir_.WriteFile("run/" + name + ".xml",
                   "<!--\nWARNING: THIS IS AN AUTO-GENERATED FILE.\n-->\n<domstatus " + attributes +
                       ">\n  <monitor path='/x' type='unix'/>\n</domstatus>\n");
  }
  static size_t Count(const std::string& msg) {
    return testing::LogCapture::Get().WithMsg(msg).size();
  }

  testing::TempDir dir_;
  testing::ReportSink sink_;
  Paths paths_;
  cmd_client::ProcessRunner runner_;
  ctx::Context context_;
  DomainIndex index_;  // outlives the reporter that writes it
  std::unique_ptr<Reporter> reporter_;
};

}  // namespace brantix::reporter
