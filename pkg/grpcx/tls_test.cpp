// The control port with TLS and mutual TLS: who gets in, who is refused, and certificates
// replaced while the server runs.

#include <stdio.h>
#include <unistd.h>

#include <thread>

#include "control.grpc.pb.h"
#include "gmock/gmock.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "health.grpc.pb.h"
#include "pkg/grpcx/grpcx.h"
#include "pkg/tlsx/tlsx.h"
#include "testing/certs.h"
#include "testing/grpc_raw.h"
#include "testing/log_capture.h"
#include "testing/net.h"
#include "testing/program_handlers.h"
#include "testing/tempdir.h"

namespace brantix::grpcx {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::StandardCerts;

// What a caller brings: the CA it trusts and, for mutual TLS, its own certificate.
struct Identity {
  std::string ca;      // certificate name in StandardCerts; empty: plaintext
  std::string client;  // empty: no client certificate
};

class TlsServerTest : public ::testing::Test {
 protected:
  TlsServerTest() { testing::LogCapture::Get(); }
  ~TlsServerTest() override {
    if (watcher_) watcher_->Stop();
    if (server_) server_->Stop();
  }

  // Starts the server with copies of these certificates in a folder of the test's own.
  void Start(const std::string& cert, const std::string& client_ca,
             std::vector<std::string> client_names = {}) {
    const auto& certs = StandardCerts();
    files_ = tlsx::Files{
        .role = tlsx::Files::Role::kServer,
        .section = "Grpc",
        .cert = dir_.WriteFile("tls/agent.crt", certs.CrtPem(cert)),
        .cert_key = "tls_cert",
        .key = dir_.WriteFile("tls/agent.key", certs.KeyPem(cert), 0600),
        .key_key = "tls_key",
        .ca = client_ca.empty() ? "" : dir_.WriteFile("tls/clients.crt", certs.CrtPem(client_ca)),
        .ca_key = "client_ca"};
    source_ = *tlsx::Source::Open(files_);
    tls_ = *tlsx::ServerTls::Create(source_);
    server_ = std::make_unique<ControlServer>(
        ControlServer::Options{.host = sys::LoopbackHost(),
                               .credentials = tls_->credentials(),
                               .client_names = std::move(client_names)},
        handlers_);
    ASSERT_TRUE(server_->Start().ok());
    port_ = server_->port();
    watcher_ =
        std::make_unique<tlsx::Watcher>(std::vector<tlsx::Watcher::Watched>{{"control", source_}});
    ASSERT_TRUE(watcher_->Start().ok());
  }

  std::shared_ptr<grpc::Channel> Channel(const Identity& caller) {
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    if (!caller.ca.empty()) {
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = StandardCerts().CrtPem(caller.ca);
      if (!caller.client.empty()) {
        ssl.pem_cert_chain = StandardCerts().CrtPem(caller.client);
        ssl.pem_private_key = StandardCerts().KeyPem(caller.client);
      }
      creds = grpc::SslCredentials(ssl);
    }
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), creds, args);
  }

  // One OperationVM call on a new connection that runs the stand-in virsh.
  grpc::Status Call(const Identity& caller, std::string* answer = nullptr) {
    auto stub = ::control::VMCreationService::NewStub(Channel(caller));
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 5s);
    ::control::OperationVMRequest req;
    req.set_uuid("u1");
    req.set_action("start_vm");
    ::control::OperationVMResponse resp;
    grpc::Status s = stub->OperationVM(&c, req, &resp);
    if (answer != nullptr) *answer = resp.message();
    return s;
  }

  grpc::Status Health(const Identity& caller) {
    auto stub = grpc::health::v1::Health::NewStub(Channel(caller));
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 5s);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(kControlService);
    grpc::health::v1::HealthCheckResponse resp;
    return stub->Check(&c, req, &resp);
  }

  // A reflection stream that asks for the services (list_services = "").
  grpc::Status Reflection(const Identity& caller) {
    return testing::RawStreamCall(Channel(caller),
                                  "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                  std::string("\x3a\x00", 2));
  }

  bool HandlerRan() { return access(dir_.Join("ran").c_str(), F_OK) == 0; }

  testing::TempDir dir_;
  cmd_client::ProcessRunner runner_;
  testing::ProgramHandlers handlers_{
      dir_.WriteFile("virsh", "#!/bin/sh\necho ran >> " + dir_.Join("ran") + "\n", 0755), runner_};
  tlsx::Files files_;
  std::shared_ptr<tlsx::Source> source_;
  std::unique_ptr<tlsx::ServerTls> tls_;
  std::unique_ptr<ControlServer> server_;
  std::unique_ptr<tlsx::Watcher> watcher_;
  int port_ = 0;
};

TEST_F(TlsServerTest, TlsServesVerifiedCallersAndRefusesPlaintext) {
  Start("server", "");
  std::string answer;
  ASSERT_TRUE(Call({"ca", ""}, &answer).ok());
  EXPECT_EQ(answer, "");  // the stand-in prints nothing to its standard output
  EXPECT_TRUE(HandlerRan());
  EXPECT_TRUE(Health({"ca", ""}).ok());

  EXPECT_EQ(Call({"", ""}).error_code(), grpc::StatusCode::UNAVAILABLE);     // plaintext
  EXPECT_EQ(Call({"ca2", ""}).error_code(), grpc::StatusCode::UNAVAILABLE);  // does not trust it
}

TEST_F(TlsServerTest, MutualTlsRefusesCallersWithoutAGoodCertificateInTheHandshake) {
  Start("server", "ca");
  EXPECT_TRUE(Call({"ca", "client"}).ok());
  EXPECT_TRUE(Health({"ca", "client"}).ok());
  unlink(dir_.Join("ran").c_str());

  struct Case {
    const char* name;
    Identity caller;
  } cases[] = {
      {"no certificate", {"ca", ""}},
      {"certificate of another CA", {"ca", "client2"}},
      {"expired certificate", {"ca", "expired-client"}},
      {"plaintext", {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.caller).error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(Health(c.caller).error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  EXPECT_FALSE(HandlerRan());
}

// Callers whose certificate names none of client_names get PERMISSION_DENIED on every service
// (gRPC's reflection cancels their stream); each refusal is logged with the caller's address.
TEST_F(TlsServerTest, ClientNamesLetInOnlyTheNamedCallersAndLogTheOthers) {
  Start("server", "ca", {"mgmt.example"});
  testing::LogCapture::Get().Clear();
  EXPECT_TRUE(Call({"ca", "client"}).ok());     // DNS subjectAltName
  EXPECT_TRUE(Call({"ca", "cn-client"}).ok());  // no subjectAltName: the common name
  EXPECT_TRUE(Health({"ca", "client"}).ok());
  EXPECT_TRUE(Reflection({"ca", "client"}).ok());
  unlink(dir_.Join("ran").c_str());

  grpc::Status call = Call({"ca", "other-client"});
  EXPECT_EQ(call.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(call.error_message(), "certificate names none of the allowed callers");
  EXPECT_EQ(Health({"ca", "other-client"}).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(Reflection({"ca", "other-client"}).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_FALSE(HandlerRan());
  auto refused = testing::LogCapture::Get().WithMsg(
      "refused a caller: its certificate names none of [Grpc] client_names");
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_THAT(refused[0], HasSubstr(R"("names":"intruder.example","address":"ipv4:127.0.0.1:)"));
  EXPECT_THAT(refused[0], HasSubstr(R"("method":"/control.VMCreationService/OperationVM"})"));
  EXPECT_THAT(refused[1], HasSubstr(R"("method":"/grpc.health.v1.Health/Check"})"));
  EXPECT_THAT(refused[2], HasSubstr(R"("method":"/grpc.reflection.v1alpha.ServerReflection/)"));
}

TEST_F(TlsServerTest, AReplacedCertificateReachesNewConnectionsWithoutARestart) {
  Start("server", "");
  ASSERT_TRUE(Call({"ca", ""}).ok());
  auto old_channel = Channel({"ca", ""});
  ASSERT_TRUE(old_channel->WaitForConnected(std::chrono::system_clock::now() + 5s));

  // The way an operator replaces them: new files renamed over the old ones, one after the other.
  const auto& certs = StandardCerts();
  std::string cert = dir_.WriteFile("tls/new.crt", certs.CrtPem("server2"));
  std::string key = dir_.WriteFile("tls/new.key", certs.KeyPem("server2"), 0600);
  testing::LogCapture::Get().Clear();
  ASSERT_EQ(rename(cert.c_str(), files_.cert.c_str()), 0);
  // The new certificate beside the old key is not a pair: the old pair stays in use meanwhile.
  ASSERT_TRUE(testing::LogCapture::Get().WaitForMsg(
      "TLS files not taken; the previous ones stay in use", 1, 10s));
  EXPECT_TRUE(Call({"ca", ""}).ok());
  ASSERT_EQ(rename(key.c_str(), files_.key.c_str()), 0);

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!Call({"ca2", ""}).ok() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(Call({"ca2", ""}).ok()) << "the new certificate is not served";
  EXPECT_EQ(Call({"ca", ""}).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(testing::LogCapture::Get().WithMsg("TLS files reloaded").empty());
}

}  // namespace
}  // namespace brantix::grpcx
