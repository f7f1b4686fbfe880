// The real agent with TLS turned on by its configuration: start-up refusals, both channels in
// mutual TLS, and brantixctl speaking to it.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "control.grpc.pb.h"
#include "gmock/gmock.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "testing/certs.h"
#include "testing/report_sink.h"
#include "tests/agent_env.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// TOML lines that set `key` to `path`.
std::string Line(const std::string& key, const std::string& path) {
  // The path goes between the quotes unescaped, so it must hold no quote or backslash. The closing
  // newline lets calls be joined with + and followed by raw TOML: Line("tls_key", "/t/a.key")
  // yields tls_key = "/t/a.key" and a line end.
  return key + " = \"" + path + "\"\n";
}

// Each case is a configuration with one TLS mistake, run twice: with -t, which only checks it, and
// as a real start. Both have to end by themselves with status 2 and print the same standard error,
// so the check can be relied on to predict the start.
TEST(TlsStartUp, BadTlsSettingsEndTheStartWithStatusTwoAndNameKeyAndFile) {
  const Certs& certs = StandardCerts();
  TempDir dir;
  // This is the right key for the server certificate, so in the cases that use it only the mode
  // 0644 can cause the refusal.
  std::string open_key = dir.WriteFile("open.key", certs.KeyPem("server"), 0644);
  std::string garbage = dir.WriteFile("garbage.pem", "not PEM\n");
  std::string missing = dir.Join("missing.crt");
  std::string cert = certs.Crt("server"), key = certs.Key("server");
  // `want` is the message after the "<configuration path>: " prefix. `download` and `url` come
  // last with defaults, so the cases about [Grpc] and [Reporter] can leave them out.
  struct Case {
    const char* name;
    std::string grpc, reporter, want, download = "", url = "http://127.0.0.1:1/";
  } cases[] = {
      {"certificate without key", Line("tls_cert", cert), "", "[Grpc] tls_cert needs tls_key"},
      {"client CA without certificate", Line("client_ca", certs.Crt("ca")), "",
       "[Grpc] client_ca needs tls_cert and tls_key"},
      {"unreadable certificate", Line("tls_cert", missing) + Line("tls_key", key), "",
       "[Grpc] tls_cert \"" + missing + "\": open " + missing + ": no such file or directory"},
      {"key for group and others", Line("tls_cert", cert) + Line("tls_key", open_key), "",
       "[Grpc] tls_key \"" + open_key + "\": permissions 0644 are too open"},
      {"key of another certificate", Line("tls_cert", cert) + Line("tls_key", certs.Key("client")),
       "",
       "[Grpc] tls_key \"" + certs.Key("client") + "\" does not match [Grpc] tls_cert \"" + cert +
           "\""},
      {"client CA not PEM",
       Line("tls_cert", cert) + Line("tls_key", key) + Line("client_ca", garbage), "",
       "[Grpc] client_ca \"" + garbage + "\": no PEM certificate found"},
      {"report CA not PEM", "", Line("tls_ca", garbage),
       "[Reporter] tls_ca \"" + garbage + "\": no PEM certificate found"},
      {"report key without CA", "",
       Line("tls_cert", certs.Crt("client")) + Line("tls_key", certs.Key("client")),
       "[Reporter] tls_cert needs tls_ca"},
      {"download key for group and others", "", "",
       "[ScriptDownload] tls_key \"" + open_key + "\": permissions 0644 are too open",
       Line("tls_cert", cert) + Line("tls_key", open_key), "https://127.0.0.1:1/"},
      {"download CA for a plain http url", "", "",
       "[ScriptDownload] tls_ca is for an https url, but url is \"http://127.0.0.1:1/\"",
       Line("tls_ca", certs.Crt("ca"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same c.toml, so a case must finish both of its runs before the
    // next one writes the file.
    std::string cfg = dir.WriteFile("c.toml", ConfigText({.url = c.url,
                                                          .grpc_extra = c.grpc,
                                                          .reporter_extra = c.reporter,
                                                          .download_extra = c.download}));
    AgentProcess check({.args = {"-t", "-c", cfg}});
    EXPECT_EQ(check.Wait(10s), 2);
    // The match is on a substring: the message has to start with the configuration's path, the
    // section and the key, but more text may follow `want`.
    EXPECT_THAT(check.Stderr(), HasSubstr(cfg + ": " + c.want));
    EXPECT_EQ(check.Stdout(), "");
    AgentProcess run({.args = {"-c", cfg}});
    EXPECT_EQ(run.Wait(10s), 2);
    // Comparing the whole text, not just `want`, also catches an extra line that only one of the
    // two modes prints.
    EXPECT_EQ(run.Stderr(), check.Stderr());
    EXPECT_EQ(run.Stdout(), "");  // nothing started
  }
}

// One agent goes through the whole life of its TLS setup: start, a report to a sink that demands a
// client certificate, accepted and refused control calls, a change of certificate while running,
// and a normal end. The steps share the agent and its log, so later checks rely on what earlier
// ones caused.
TEST(TlsAgent, BothChannelsInMutualTlsAndBrantixctlWithItsCertificate) {
  const Certs& certs = StandardCerts();
  TempDir dir;
  for (const char* d : {"scratch", "ssh", "qemu"}) std::filesystem::create_directories(dir.Join(d));
  // This address is what the sink must later see as the report's ip.
  dir.WriteFile("ssh/sshd_config", "ListenAddress 192.0.2.31\n");
  std::string virsh = dir.WriteFile("virsh", "#!/bin/sh\necho \"virsh $*\"\n", 0755);

  // With this option the handshake fails for a client that has no certificate or one not signed by
  // pem_root_certs, so a report that arrives proves the agent presented its own.
  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  // The sink's certificate comes from the second CA, while it accepts clients of the first. The
  // agent therefore needs ca2 as its tls_ca, and mixing up the two CAs would break the report
  // channel.
  ssl.pem_key_cert_pairs.push_back({certs.KeyPem("server2"), certs.CrtPem("server2")});
  ssl.pem_root_certs = certs.CrtPem("ca");
  ReportSink service(0, grpc::SslServerCredentials(ssl));

  // The control certificate and key are copies inside the temporary directory because they are
  // replaced further down; the shared standard set must stay as it is. The key is written with
  // mode 0600, since the agent refuses one that group and others can read.
  std::string cfg = dir.WriteFile(
      "c.toml",
      ConfigText(
          {.report_addr = "127.0.0.1:" + std::to_string(service.port()),
           .interval = 1,
           .grpc_extra = Line("tls_cert", dir.WriteFile("agent.crt", certs.CrtPem("server"))) +
                         Line("tls_key", dir.WriteFile("agent.key", certs.KeyPem("server"), 0600)) +
                         Line("client_ca", certs.Crt("ca")) + "client_names = [\"mgmt.example\"]\n",
           .reporter_extra =
               Line("tls_ca", certs.Crt("ca2")) + Line("tls_cert", certs.Crt("client")) +
               Line("tls_key", certs.Key("client")) + Line("tls_server_name", "server.example")}));
  // Each bind puts a file or directory of the test at the system path where the agent looks for
  // it, so the sources must exist before this point.
  AgentProcess agent({.args = {"-c", cfg},
                      .binds = {{virsh, "/usr/bin/virsh"},
                                {dir.Join("ssh"), "/etc/ssh"},
                                {dir.Join("qemu"), "/etc/libvirt/qemu"}},
                      .scratch = dir.Join("scratch")});
  const int port = WaitUntilReady(agent, 20s);
  ASSERT_GT(port, 0) << agent.Stderr();
  EXPECT_THAT(agent.Stdout(),
              HasSubstr(R"("msg":"control channel: mutual TLS","subject":"CN=server.example")"));
  EXPECT_THAT(agent.Stdout(),
              HasSubstr(R"("msg":"report channel: mutual TLS","subject":"CN=mgmt.example")"));

  // The assertion stops the test here if no report came, since the next line reads the first
  // element.
  ASSERT_TRUE(service.WaitFor(1, 10s)) << agent.Stdout();
  EXPECT_EQ(service.Reports()[0].ip(), "192.0.2.31");

  // Runs brantixctl once and returns its status with standard output and standard error joined.
  // The arguments end up as address and timeout, then the TLS flags, then the command. The 30s
  // wait is longer than the 5s given to the tool, so a call that gets no answer ends through the
  // tool's own timeout.
  auto ctl = [&](std::vector<std::string> tls, std::vector<std::string> args) {
    tls.insert(tls.begin(), {"--addr", "127.0.0.1:" + std::to_string(port), "--timeout", "5s"});
    tls.insert(tls.end(), args.begin(), args.end());
    AgentProcess p({.args = tls, .program = AgentProcess::CtlBinary()});
    int status = p.Wait(30s);
    return std::make_pair(status, p.Stdout() + p.Stderr());
  };
  // The CA's path must stay at index 1: the rotation step below replaces it by position.
  std::vector<std::string> mine = {"--tls-ca",          certs.Crt("ca"), "--tls-cert",
                                   certs.Crt("client"), "--tls-key",     certs.Key("client")};
  auto [status, out] = ctl(mine, {"power", "start", "u1"});
  EXPECT_EQ(status, 0) << out;
  // Equality over both streams also means that the tool printed no warning.
  EXPECT_EQ(out, "virsh start u1\n");
  std::tie(status, out) = ctl(mine, {"health"});
  EXPECT_EQ(status, 0) << out;

  // This certificate is signed by the accepted CA, so it passes the handshake; what rules it out
  // is its name, which is missing from client_names.
  std::vector<std::string> intruder = {"--tls-ca",   certs.Crt("ca"),
                                       "--tls-cert", certs.Crt("other-client"),
                                       "--tls-key",  certs.Key("other-client")};
  // Three ways to be refused: a certificate with an unlisted name, TLS without a client
  // certificate, and no TLS at all.
  for (const auto& refused : {intruder, std::vector<std::string>{"--tls-ca", certs.Crt("ca")},
                              std::vector<std::string>{}}) {
    std::tie(status, out) = ctl(refused, {"power", "start", "u1"});
    EXPECT_NE(status, 0) << out;
    EXPECT_THAT(out, ::testing::Not(HasSubstr("virsh start")));
  }
  EXPECT_THAT(agent.Stdout(), HasSubstr(R"("names":"intruder.example")"));
  // gRPC's own words about the refused handshakes are entries of the agent's log, not lines of
  // their own on standard error.
  EXPECT_THAT(agent.Stdout(), HasSubstr(R"("msg":"grpc","message":)"));
  EXPECT_EQ(agent.Stderr(), "");

  // The operator replaces the agent's certificate (one of the second CA) while it runs: new
  // connections get the new one, without a restart.
  std::string cert = dir.WriteFile("new.crt", certs.CrtPem("server2"));
  std::string key = dir.WriteFile("new.key", certs.KeyPem("server2"), 0600);
  // A rename within one directory replaces the file in a single step, so the agent cannot read a
  // half-written one. The pair still changes in two steps, and for a moment the new certificate
  // stands beside the old key.
  ASSERT_EQ(rename(cert.c_str(), dir.Join("agent.crt").c_str()), 0);
  ASSERT_EQ(rename(key.c_str(), dir.Join("agent.key").c_str()), 0);
  // Only the CA used to verify the agent changes. The client certificate stays valid because
  // client_ca in the configuration is untouched.
  std::vector<std::string> rotated = mine;
  rotated[1] = certs.Crt("ca2");
  auto until = std::chrono::steady_clock::now() + 15s;
  // Until the agent has loaded the new pair it presents the old certificate, which ca2 did not
  // sign, so the tool fails and the loop tries again. The name u2 keeps this answer apart from the
  // earlier calls for u1.
  do {
    std::tie(status, out) = ctl(rotated, {"power", "start", "u2"});
  } while (status != 0 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "virsh start u2\n");
  EXPECT_THAT(agent.Stdout(), HasSubstr(R"("msg":"TLS files reloaded","section":"Grpc")"));
  // Nothing of a private key reaches the log.
  EXPECT_THAT(agent.Stdout() + agent.Stderr(), ::testing::Not(HasSubstr("PRIVATE KEY")));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
}

// A control stub on a connection of its own, with the certificate `who` of the standard set.
std::unique_ptr<::control::VMCreationService::Stub> StubAs(const Certs& certs, int port,
                                                           const std::string& who) {
  // The fields are, in order, the roots that verify the agent, the caller's private key and its
  // certificate chain. No target name is overridden, so the agent's certificate must be valid for
  // 127.0.0.1.
  grpc::SslCredentialsOptions ssl{certs.CrtPem("ca"), certs.KeyPem(who), certs.CrtPem(who)};
  grpc::ChannelArguments args;
  // Without this, gRPC may let channels with the same target and settings share one connection
  // from a global pool, and many stubs would not mean many connections.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return ::control::VMCreationService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), grpc::SslCredentials(ssl), args));
}

// Callers with a certificate of the right CA but a name the agent does not list are refused, and
// their connections go: 200 of them at an agent of 256 descriptors do not lock the listed
// caller out.
TEST(TlsAgent, RefusedCallersDoNotKeepTheirConnections) {
  const Certs& certs = StandardCerts();
  TempDir dir;
  for (const char* d : {"scratch", "qemu"}) std::filesystem::create_directories(dir.Join(d));
  std::string virsh = dir.WriteFile("virsh", "#!/bin/sh\necho \"virsh $*\"\n", 0755);
  std::string cfg = dir.WriteFile(
      "c.toml",
      ConfigText({.log_file = dir.Join("agent.log"),
                  .grpc_extra =
                      Line("tls_cert", certs.Crt("server")) +
                      Line("tls_key", dir.WriteFile("agent.key", certs.KeyPem("server"), 0600)) +
                      Line("client_ca", certs.Crt("ca")) + "client_names = [\"mgmt.example\"]\n"}));
  // The limit of 256 descriptors is what gives the 200 callers below their weight: if their
  // connections stayed, little would be left for the agent's own files and new callers.
  AgentProcess agent({.args = {"-c", cfg},
                      .binds = {{virsh, "/usr/bin/virsh"}, {dir.Join("qemu"), "/etc/libvirt/qemu"}},
                      .scratch = dir.Join("scratch"),
                      .nofile = 256});
  const int port = WaitUntilReady(agent, 20s);
  ASSERT_GT(port, 0) << agent.Stderr();
  auto stub_as = [&](const std::string& who) { return StubAs(certs, port, who); };
  // The deadline turns an agent that no longer answers into a failed call instead of a test that
  // hangs.
  auto power = [](::control::VMCreationService::Stub& stub) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    ::control::OperationVMRequest req;
    req.set_uuid("u1");
    req.set_action("start_vm");
    ::control::OperationVMResponse resp;
    return stub.OperationVM(&c, req, &resp);
  };
  // The stubs are kept alive until the test ends, so the client side does not close the
  // connections by dropping them; letting go is up to the agent.
  std::vector<std::unique_ptr<::control::VMCreationService::Stub>> intruders;
  int denied = 0;
  for (int i = 0; i < 200; ++i) {
    intruders.push_back(stub_as("other-client"));
    denied += power(*intruders.back()).error_code() == grpc::StatusCode::PERMISSION_DENIED;
  }
  // Only some refusals have to be PERMISSION_DENIED, as a call may also fail in another way. At
  // least one shows that the callers got as far as the name check.
  EXPECT_GT(denied, 0);
  // This caller needs a new connection of its own, made while all the earlier stubs still exist.
  auto listed = stub_as("client");
  for (int i = 0; i < 10; ++i) {
    grpc::Status s = power(*listed);
    EXPECT_TRUE(s.ok()) << i << ": " << s.error_message();
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
}

// An idempotency key belongs to its caller (its certificate's name): another caller's same key is
// its own, neither a replay of the first's answer nor a conflict with it.
TEST(TlsAgent, KeysBelongToTheirCaller) {
  const Certs& certs = StandardCerts();
  TempDir dir;
  std::filesystem::create_directories(dir.Join("scratch"));
  const std::string runs = dir.Join("runs");
  // Each run adds one line to `runs`, which tells a command that was really executed from an
  // answer that was replayed; the reply alone looks the same in both cases.
  std::string virsh =
      dir.WriteFile("virsh", "#!/bin/sh\necho \"$*\" >> " + runs + "\necho \"virsh $*\"\n", 0755);
  // There is no client_names here, so both certificates of the CA are admitted and the callers
  // differ only in their names.
  std::string cfg = dir.WriteFile(
      "c.toml",
      ConfigText(
          {.log_file = dir.Join("agent.log"),
           .grpc_extra = Line("tls_cert", certs.Crt("server")) +
                         Line("tls_key", dir.WriteFile("agent.key", certs.KeyPem("server"), 0600)) +
                         Line("client_ca", certs.Crt("ca"))}));
  AgentProcess agent(
      {.args = {"-c", cfg}, .binds = {{virsh, "/usr/bin/virsh"}}, .scratch = dir.Join("scratch")});
  const int port = WaitUntilReady(agent, 20s);
  ASSERT_GT(port, 0) << agent.Stderr();
  auto stub_as = [&](const std::string& who) { return StubAs(certs, port, who); };
  auto mgmt = stub_as("client"), other = stub_as("other-client");
  auto power = [](::control::VMCreationService::Stub& stub, const std::string& uuid) {
    // A ClientContext serves a single call, so each call makes a new one. All of them send the
    // same key k1, leaving the caller and the uuid as the only differences.
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    c.AddMetadata("idempotency-key", "k1");
    ::control::OperationVMRequest req;
    req.set_uuid(uuid);
    req.set_action("start_vm");
    ::control::OperationVMResponse resp;
    return stub.OperationVM(&c, req, &resp);
  };
  auto ran = [&] {
    std::string r = ReadFile(runs);
    return std::count(r.begin(), r.end(), '\n');
  };
  // The first use of k1 by this caller runs the command and sets the count to 1, on which every
  // later count builds.
  ASSERT_TRUE(power(*mgmt, "u1").ok());
  EXPECT_EQ(ran(), 1);
  grpc::Status theirs = power(*other, "u2");  // the same key, another caller: its own
  EXPECT_TRUE(theirs.ok()) << theirs.error_message();
  EXPECT_EQ(ran(), 2);
  EXPECT_TRUE(power(*mgmt, "u1").ok());  // a replay of its own answer
  EXPECT_EQ(ran(), 2);
  // The other caller cannot have the first's answer by its key: its k1 was for u2.
  EXPECT_EQ(power(*other, "u1").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The count is still 2: the mismatched request was refused without running virsh.
  EXPECT_EQ(ran(), 2);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
}

// The recipe the package ships, run as written: its files, named as the shipped configuration
// names them, give a mutual-TLS control call and a report delivered over mutual TLS.
TEST(TlsRecipe, AsWrittenItGivesMutualTlsOnBothChannels) {
  TempDir dir;
  for (const char* d : {"scratch", "ssh", "qemu"}) std::filesystem::create_directories(dir.Join(d));
  dir.WriteFile("ssh/sshd_config", "ListenAddress 192.0.2.32\n");
  std::string virsh = dir.WriteFile("virsh", "#!/bin/sh\necho \"virsh $*\"\n", 0755);
  // Only the path is chosen here; the directory is left for the recipe to create and fill.
  std::string tls = dir.Join("tls");
  // The script is handed to /bin/sh as an argument, so it need not be executable. Everything below
  // reads the files it writes, hence the assertion on its status.
  AgentProcess recipe(
      {.args = {BRANTIX_SOURCE_DIR "/doc/tls-recipe.sh", tls}, .program = "/bin/sh"});
  ASSERT_EQ(recipe.Wait(60s), 0) << recipe.Stderr();
  auto file = [&](const char* name) { return tls + "/" + name; };
  auto pem = [&](const char* name) { return ReadFile(file(name)); };

  // The management service's side: its certificate serves the reports and calls the agent.
  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  // The same mgmt pair is the server's certificate here and the client's certificate in the
  // brantixctl call below, so the recipe has to issue it for both roles.
  ssl.pem_key_cert_pairs.push_back({pem("mgmt.key"), pem("mgmt.crt")});
  ssl.pem_root_certs = pem("ca.crt");
  ReportSink service(0, grpc::SslServerCredentials(ssl));

  // The agent's pair likewise appears in both sections: it serves the control channel and
  // identifies the agent to the report service. The keys are used with the modes the recipe gave
  // them, so one left too open would stop the agent from starting.
  std::string cfg = dir.WriteFile(
      "c.toml",
      ConfigText(
          {.report_addr = "127.0.0.1:" + std::to_string(service.port()),
           .interval = 1,
           .grpc_extra = Line("tls_cert", file("agent.crt")) + Line("tls_key", file("agent.key")) +
                         Line("client_ca", file("clients.crt")) +
                         "client_names = [\"mgmt.example\"]\n",
           .reporter_extra =
               Line("tls_ca", file("service-ca.crt")) + Line("tls_cert", file("agent.crt")) +
               Line("tls_key", file("agent.key")) + Line("tls_server_name", "mgmt.example")}));
  AgentProcess agent({.args = {"-c", cfg},
                      .binds = {{virsh, "/usr/bin/virsh"},
                                {dir.Join("ssh"), "/etc/ssh"},
                                {dir.Join("qemu"), "/etc/libvirt/qemu"}},
                      .scratch = dir.Join("scratch")});
  const int port = WaitUntilReady(agent, 20s);
  ASSERT_GT(port, 0) << agent.Stderr();
  ASSERT_TRUE(service.WaitFor(1, 10s)) << agent.Stdout();
  EXPECT_EQ(service.Reports()[0].ip(), "192.0.2.32");

  // The tool verifies the agent with ca.crt, and the name in mgmt.crt has to match the
  // client_names entry mgmt.example for the call to be let through.
  AgentProcess call({.args = {"--addr", "127.0.0.1:" + std::to_string(port), "--timeout", "10s",
                              "--tls-ca", file("ca.crt"), "--tls-cert", file("mgmt.crt"),
                              "--tls-key", file("mgmt.key"), "power", "start", "u1"},
                     .program = AgentProcess::CtlBinary()});
  EXPECT_EQ(call.Wait(30s), 0) << call.Stderr();
  EXPECT_EQ(call.Stdout(), "virsh start u1\n");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
}

}  // namespace
}  // namespace brantix::testing
