// The report on its way: its order, the service's pushback, the reserved memory, passes for
// changes, a report too large to send, and TLS to the service.
#include <filesystem>
#include <fstream>
#include <thread>

#include "center/reporter/reporter_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/proto/reporter/report.h"
#include "testing/certs.h"

namespace brantix::reporter {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Each report says where it stands among the agent's reports; a service that asks for a pause
// is heard.
TEST_F(CollectorTest, ReportsCarryTheirOrderAndPushbackIsHeard) {
  ASSERT_TRUE(reporter_->collector().delivered);
  ASSERT_TRUE(reporter_->collector().delivered);
  auto md = sink_.Metadata();
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(md[0]["brantix-report-seq"], "1");
  EXPECT_EQ(md[1]["brantix-report-seq"], "2");
  EXPECT_EQ(md[0]["brantix-run-id"], md[1]["brantix-run-id"]);
  EXPECT_THAT(md[0]["brantix-run-id"], ::testing::MatchesRegex("[0-9a-f]{8}"));
  EXPECT_THAT(md[0]["brantix-collected-at"],
              ::testing::MatchesRegex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:"
                                      "[0-6][0-9]\\.[0-9]{3}Z"));
  sink_.AnswerStatus({grpc::StatusCode::RESOURCE_EXHAUSTED, "busy"}, "5000");
  PassOutcome o = reporter_->collector();
  EXPECT_EQ(o.failed_step, "report");
  EXPECT_EQ(o.pushback, 5000ms);
  sink_.AnswerStatus({grpc::StatusCode::INTERNAL, "broken"}, "5000");
  EXPECT_FALSE(reporter_->collector().pushback.has_value());  // only for the two codes

  EXPECT_EQ(reporter_proto::ParsePushback("0"), 0ms);
  EXPECT_EQ(reporter_proto::ParsePushback("1000000000000"), 1000000000000ms);
  EXPECT_EQ(reporter_proto::ParsePushback("99999999999999999999999"),
            std::chrono::milliseconds::max());
  EXPECT_FALSE(reporter_proto::ParsePushback("-1").has_value());
  EXPECT_FALSE(reporter_proto::ParsePushback("12ms").has_value());
}

TEST_F(CollectorTest, ReservedMemoryComesOffTheFreeMemory) {
  reporter_->Configure({.report_addr = sink_.Address(), .reserved_mem_mib = 2048});
  ASSERT_TRUE(reporter_->collector().delivered);
  EXPECT_EQ(sink_.Reports().back().freemem(), 3);  // 5 GiB available
  EXPECT_EQ(sink_.Reports().back().mem(), 16);
  reporter_->Configure({.report_addr = sink_.Address(), .reserved_mem_mib = 1 << 20});
  ASSERT_TRUE(reporter_->collector().delivered);
  EXPECT_EQ(sink_.Reports().back().freemem(), 0);
}

// A pass for changes observes the domains they named and reports the rest as last observed.
TEST_F(CollectorTest, APassForChangesObservesOnlyWhatChanged) {
  AddDomain("a", "ua", "1048576", "1", "", 3, "1G", false);
  AddDomain("b", "ub", "1048576", "1", "", 3, "1G", false);
  ASSERT_TRUE(reporter_->collector().delivered);
  Run("a", "state='running' reason='booted'");
  Run("b", "state='running' reason='booted'");
  std::set<std::string> changed = {"b"};
  PassOutcome o = reporter_->collector(&changed);
  ASSERT_TRUE(o.delivered) << o.error;
  EXPECT_TRUE(o.partial);
  EXPECT_EQ(o.observed, 1);
  auto vms = sink_.Reports().back().virtualmachines();
  EXPECT_EQ(vms.at("ub").state(), "running");
  EXPECT_EQ(vms.at("ua").state(), "shutoff");  // not named: as last observed
  // A definition named and gone leaves; one named and new comes in.
  fs::remove(dir_.Join("qemu/b.xml"));
  AddDomain("c", "uc", "1048576", "1", "", 3, "1G", false);
  changed = {"b", "c"};
  ASSERT_TRUE(reporter_->collector(&changed).delivered);
  vms = sink_.Reports().back().virtualmachines();
  EXPECT_FALSE(vms.contains("ub"));
  EXPECT_TRUE(vms.contains("uc"));
  // The full pass sees everything again.
  o = reporter_->collector();
  EXPECT_FALSE(o.partial);
  EXPECT_EQ(o.observed, 2);
  EXPECT_EQ(sink_.Reports().back().virtualmachines().at("ua").state(), "running");
}

// A report larger than the service takes is not sent: the pass fails at its own step.
TEST_F(CollectorTest, AReportTooLargeForTheServiceIsNotSent) {
  reporter_ = std::make_unique<Reporter>(
      context_, Reporter::Options{.paths = paths_,
                                  .runner = &runner_,
                                  .settings = {.report_addr = sink_.Address()},
                                  .max_report_bytes = 1000});
  for (int i = 0; i < 22; ++i) {
    std::string name = "v" + std::to_string(i);
    AddDomain(name, "u" + std::to_string(i), "1048576", "1", "", 3, i == 0 ? "1G" : "", false);
    if (i > 0) {
      fs::create_directories(dir_.Join("data/" + name + "img"));
      fs::create_symlink(dir_.Join("data/v0img/v0.disk"),
                         dir_.Join("data/" + name + "img/" + name + ".disk"));
    }
  }
  PassOutcome o = reporter_->collector();
  EXPECT_FALSE(o.delivered);
  EXPECT_EQ(o.failed_step, "size");
  EXPECT_THAT(o.error, ::testing::MatchesRegex(
                           "report of [0-9]+ bytes \\(22 domains\\) is larger than the 1000 "
                           "bytes the service takes"));
  EXPECT_EQ(sink_.Reports().size(), 0u);
  EXPECT_EQ(Count("report too large, not sent"), 1u);
}

using testing::StandardCerts;

// A report service with a certificate of StandardCerts; `client_ca` non-empty asks every caller
// for a certificate of that CA.
std::shared_ptr<grpc::ServerCredentials> ServiceCredentials(const std::string& cert,
                                                            const std::string& client_ca = "") {
  grpc::SslServerCredentialsOptions ssl(
      client_ca.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                        : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ssl.pem_key_cert_pairs.push_back({StandardCerts().KeyPem(cert), StandardCerts().CrtPem(cert)});
  if (!client_ca.empty()) ssl.pem_root_certs = StandardCerts().CrtPem(client_ca);
  return grpc::SslServerCredentials(ssl);
}

class TlsReportTest : public CollectorTest {
 protected:
  // One pass to `sink` with the CA `ca` (copied to a file of the test's own), the client
  // certificate `client` and `server_name`; whether the sink received it.
  bool Pass(testing::ReportSink& sink, const std::string& ca, const std::string& client = "",
            const std::string& server_name = "") {
    SetUp(sink, ca, client, server_name);
    size_t before = sink.Reports().size();
    reporter_->collector();
    return sink.Reports().size() > before;
  }
  void SetUp(testing::ReportSink& sink, const std::string& ca, const std::string& client = "",
             const std::string& server_name = "") {
    tlsx::Files files{.role = tlsx::Files::Role::kClient,
                      .section = "Reporter",
                      .cert = client.empty() ? "" : StandardCerts().Crt(client),
                      .cert_key = "tls_cert",
                      .key = client.empty() ? "" : StandardCerts().Key(client),
                      .key_key = "tls_key",
                      .ca = dir_.WriteFile("service-ca.crt", StandardCerts().CrtPem(ca)),
                      .ca_key = "tls_ca"};
    source_ = *tlsx::Source::Open(files);
    reporter_ = std::make_unique<Reporter>(
        context_, Reporter::Options{.paths = paths_,
                                    .runner = &runner_,
                                    .settings = {.report_addr = sink.Address(),
                                                 .tls = std::make_shared<tlsx::ClientTls>(
                                                     source_, server_name)}});
  }
  std::shared_ptr<tlsx::Source> source_;
};

TEST_F(TlsReportTest, ReportsGoOnlyToAServiceThatProvesItsName) {
  testing::ReportSink service(0, ServiceCredentials("server"));
  EXPECT_TRUE(Pass(service, "ca"));                        // 127.0.0.1 is in its certificate
  EXPECT_TRUE(Pass(service, "ca", "", "server.example"));  // tls_server_name

  EXPECT_FALSE(Pass(service, "ca2"));                     // does not chain to tls_ca
  EXPECT_FALSE(Pass(service, "ca", "", "mgmt.example"));  // not the expected name
  SetUp(service, "ca2");
  PassOutcome o = reporter_->collector();
  EXPECT_EQ(o.failed_step, "report");
  EXPECT_THAT(o.error, HasSubstr("certificate verify failed"));

  // A plaintext service is never sent a report over TLS, nor a TLS one in plaintext.
  EXPECT_FALSE(Pass(sink_, "ca"));
  EXPECT_EQ(sink_.Reports().size(), 0u);
  reporter_ = std::make_unique<Reporter>(
      context_,
      Reporter::Options{
          .paths = paths_, .runner = &runner_, .settings = {.report_addr = service.Address()}});
  size_t before = service.Reports().size();
  reporter_->collector();
  EXPECT_EQ(service.Reports().size(), before);
}

TEST_F(TlsReportTest, MutualTlsPresentsTheAgentsCertificate) {
  testing::ReportSink service(0, ServiceCredentials("server", "ca"));
  EXPECT_FALSE(Pass(service, "ca"));
  EXPECT_FALSE(Pass(service, "ca", "client2"));  // another CA's
  EXPECT_TRUE(Pass(service, "ca", "client"));
}

TEST_F(TlsReportTest, ARotatedCaReachesTheNextConnection) {
  auto service = std::make_unique<testing::ReportSink>(0, ServiceCredentials("server"));
  int port = service->port();
  ASSERT_TRUE(Pass(*service, "ca"));
  // The service moves to a certificate of the second CA; the agent's CA file follows.
  service = std::make_unique<testing::ReportSink>(port, ServiceCredentials("server2"));
  size_t before = service->Reports().size();
  reporter_->collector();
  EXPECT_EQ(service->Reports().size(), before);
  std::string ca = dir_.WriteFile("new-ca.crt", StandardCerts().CrtPem("ca2"));
  ASSERT_EQ(rename(ca.c_str(), dir_.Join("service-ca.crt").c_str()), 0);
  ASSERT_TRUE(source_->Reload());
  reporter_->collector();
  EXPECT_EQ(service->Reports().size(), before + 1);
}

}  // namespace
}  // namespace brantix::reporter
