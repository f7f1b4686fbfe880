// The control service of the real binary, in a private mount namespace over its script folder
// and /usr/bin/virsh, driven by a real gRPC client.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "agent.grpc.pb.h"
#include "control.grpc.pb.h"
#include "gmock/gmock.h"
#include "grpcpp/generic/generic_stub.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "testing/grpc_raw.h"
#include "testing/http_server.h"
#include "testing/ssh_keys.h"
#include "tests/agent_env.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kArgsScript =
    "#!/bin/sh\nprintf '%s:' \"$#\"\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\necho "
    "stderr-noise >&2\n";

// Calls waiting for their VM, as the agent's status says once any wait (10 s at most; 0 if none
// did by then, or the status did not answer).
int WaitingForVm(const std::shared_ptr<grpc::Channel>& channel) {
  auto agent = brantix::v1::Agent::NewStub(channel);
  for (int i = 0; i < 2000; ++i) {
    grpc::ClientContext c;
    brantix::v1::StatusResponse s;
    if (!agent->Status(&c, {}, &s).ok()) return 0;
    if (s.calls().waiting_for_vm() > 0) return s.calls().waiting_for_vm();
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

class ControlE2E : public ::testing::Test {
 protected:
  ControlE2E() {
    scripts_ = dir_.Join("scripts");
    std::filesystem::create_directories(scripts_);
    std::filesystem::create_directories(dir_.Join("scratch"));
    // Records each call; "reset" waits for the test's gate.
    virsh_ = dir_.WriteFile("virsh",
                            "#!/bin/sh\necho \"$*\" >> " + dir_.Join("virsh.calls") +
                                "\n"
                                "if [ \"$1\" = reset ]; then touch " +
                                dir_.Join("reset.started") + "; flock -s " + dir_.Join("gate") +
                                " true; fi\necho \"virsh $*\"\n",
                            0755);
    gate_ = open(dir_.WriteFile("gate", "").c_str(), O_RDONLY | O_CLOEXEC);
    flock(gate_, LOCK_EX);
    http_.Set("/s/args.sh", {.body = kArgsScript});
    log_ = dir_.Join("agent.log");
    std::string cfg = dir_.WriteFile(
        "c.toml", ConfigText({.url = http_.Base() + "/s/", .log_file = log_, .level = "debug"}));
    agent_ = std::make_unique<AgentProcess>(AgentProcess::Options{
        .args = {"-c", cfg},
        .binds = {{scripts_, "/opt/brantix/scripts"}, {virsh_, "/usr/bin/virsh"}},
        .scratch = dir_.Join("scratch")});
    port_ = WaitUntilReady(*agent_, 20s);
    EXPECT_GT(port_, 0) << agent_->Stderr();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
    stub_ = ::control::VMCreationService::NewStub(channel_);
  }
  ~ControlE2E() override {
    if (gate_ >= 0) close(gate_);
    if (caller_.joinable()) caller_.join();
  }
  // Whether a live process has `text` in its command line.
  static bool AnyProcessMentions(const std::string& text) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = ReadFile(e.path().string() + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Starts a reboot_vm call whose stand-in virsh waits at the gate; returns once it waits.
  std::future<grpc::Status> RebootHeldAtTheGate() {
    auto done = std::make_shared<std::promise<grpc::Status>>();
    std::future<grpc::Status> result = done->get_future();
    caller_ = std::thread([stub = stub_.get(), done] {
      grpc::ClientContext c;
      ::control::OperationVMRequest req;
      req.set_uuid("u1");
      req.set_action("reboot_vm");
      ::control::OperationVMResponse resp;
      done->set_value(stub->OperationVM(&c, req, &resp));
    });
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir_.Join("reset.started")); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return result;
  }
  void Release() {
    close(gate_);
    gate_ = -1;
  }

  TempDir dir_;
  HttpServer http_;
  std::string scripts_, virsh_, log_;
  int gate_ = -1;
  std::thread caller_;
  int port_ = 0;
  std::unique_ptr<AgentProcess> agent_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::control::VMCreationService::Stub> stub_;
};

TEST_F(ControlE2E, EveryMethodAnswersOverTheWire) {
  const std::string md5 = Md5Hex(kArgsScript);
  {
    grpc::ClientContext c;
    ::control::CreateVMRequest req;
    req.set_ip_nm("10.1.1.1");
    req.set_cpu("2");
    req.set_uuid("u-9");
    req.set_mac1("m1");
    req.set_gw("gw; rm -rf /");
    req.set_secusage("$(reboot)");
    req.set_script_name("args.sh");
    req.set_script_md5(md5);
    ::control::CreateVMResponse resp;
    grpc::Status s = stub_->CreateVM(&c, req, &resp);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(resp.message(), "13:[10.1.1.1][2][][][][u-9][m1][][][gw; rm -rf /][][][$(reboot)]");
    EXPECT_EQ(resp.error_code(), 0);
    EXPECT_EQ(ReadFile(scripts_ + "/args.sh"), kArgsScript);  // stored in the agent's script folder
  }
  {
    grpc::ClientContext c;
    ::control::DeleteVMRequest req;
    req.set_domain("vm01");
    req.set_uuid("u1");
    req.set_script_name("args.sh");
    req.set_script_md5(md5);
    ::control::DeleteVMResponse resp;
    ASSERT_TRUE(stub_->DeleteVM(&c, req, &resp).ok());
    EXPECT_EQ(resp.message(), "2:[vm01][u1]");
  }
  {
    grpc::ClientContext c;
    ::control::ScaleVMRequest req;
    req.set_domain("vm01");
    req.set_cpu("4");
    req.set_memory("8192");
    req.set_script_name("args.sh");
    req.set_script_md5(md5);
    ::control::ScaleVMResponse resp;
    ASSERT_TRUE(stub_->ScaleVM(&c, req, &resp).ok());
    EXPECT_EQ(resp.message(), "3:[vm01][4][8192]");
  }
  {
    grpc::ClientContext c;
    ::control::ReCreateVMRequest req;
    req.set_ip_nm("ip");
    req.set_gw("gw");
    req.set_script_name("args.sh");
    req.set_script_md5(md5);
    ::control::ReCreateVMResponse resp;
    ASSERT_TRUE(stub_->ReCreateVM(&c, req, &resp).ok());
    EXPECT_EQ(resp.message(), "7:[ip][][][gw][][][]");
  }
  for (auto [action, want] :
       std::vector<std::pair<std::string, std::string>>{{"start_vm", "virsh start u1\n"},
                                                        {"shutdown_vm", "virsh destroy u1\n"},
                                                        {"stop", "invalid action"}}) {
    grpc::ClientContext c;
    ::control::OperationVMRequest req;
    req.set_uuid("u1");
    req.set_action(action);
    ::control::OperationVMResponse resp;
    ASSERT_TRUE(stub_->OperationVM(&c, req, &resp).ok());
    EXPECT_EQ(resp.message(), want);
  }
  EXPECT_EQ(ReadFile(dir_.Join("virsh.calls")), "start u1\ndestroy u1\n");
  {
    grpc::ClientContext c;
    ::control::InitVMResponse resp;
    grpc::Status s = stub_->InitVM(&c, ::control::InitVMRequest(), &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(s.error_message(), "method InitVM not implemented");
  }
  {
    grpc::ClientContext c;
    ::control::CreateVMRequest req;
    req.set_script_name("args.sh");
    req.set_script_md5(Md5Hex("another version"));
    ::control::CreateVMResponse resp;
    grpc::Status s = stub_->CreateVM(&c, req, &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(s.error_message(), "script MD5 mismatch after download: expected " +
                                     Md5Hex("another version") + ", computed " +
                                     Md5Hex(ReadFile(dir_.Join("scripts/args.sh"))));
  }
  // The platform's own answers.
  auto raw = [&](const std::string& method, const std::string& payload) {
    return RawUnaryCall(channel_, method, payload);
  };
  grpc::Status s = raw("/control.VMCreationService/Nope", "");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s.error_message(), "unknown method Nope for service control.VMCreationService");
  s = raw("/control.Other/CreateVM", "");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s.error_message(), "unknown service control.Other");
  s = raw("/control.VMCreationService/ScaleVM", std::string("\x0a\x05"
                                                            "ab",
                                                            4));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(),
            "grpc: error unmarshalling request: cannot parse invalid wire-format data");
  // protobuf says why a string does not decode only in its log: that text is the reason given,
  // and nothing reaches standard error.
  s = raw("/control.VMCreationService/ScaleVM", std::string("\x0a\x02\xff\xfe", 4));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(s.error_message(), HasSubstr("contains invalid UTF-8"));
  EXPECT_EQ(WithoutHints(agent_->Stderr()), "");

  // The log holds the runner's lines with their keys.
  std::string log = ReadFile(log_);
  EXPECT_THAT(
      log,
      HasSubstr(
          R"("msg":"ExecCmdWithTimeout","cmdName":"/opt/brantix/scripts/args.sh","args":["vm01","u1"],"call":")"));
  EXPECT_THAT(
      log,
      HasSubstr(
          R"("msg":"Script downloaded successfully","script":"args.sh","path":"/opt/brantix/scripts/args.sh","call":")"));
}

// What an operator causes and expects is logged without a stack trace (which made most of the
// log's bytes): a script the server does not have, a digest that does not match, a program
// that fails, a refused reload, and, once only, a host without libvirt's definitions folder.
TEST(ExpectedErrors, AreLoggedWithoutStackTraces) {
  TempDir dir;
  HttpServer http;
  http.Set("/s/other.sh", {.body = "#!/bin/sh\necho other\n"});
  for (const char* d : {"libvirt", "scripts", "scratch"})
    std::filesystem::create_directories(dir.Join(d));
  std::string virsh = dir.WriteFile("virsh", "#!/bin/sh\necho no such domain >&2\nexit 1\n", 0755);
  std::string cfg = dir.WriteFile(
      "etc/c.toml",
      ConfigText(
          {.interval = 1, .url = http.Base() + "/s/", .reporter_extra = "ip = \"192.0.2.1\"\n"}));
  AgentProcess agent({.args = {"-c", cfg},
                      .binds = {{dir.Join("libvirt"), "/etc/libvirt"},  // no qemu folder in it
                                {dir.Join("scripts"), "/opt/brantix/scripts"},
                                {virsh, "/usr/bin/virsh"}},
                      .scratch = dir.Join("scratch")});
  int port = WaitUntilReady(agent, 20s);
  ASSERT_GT(port, 0) << agent.Stderr();
  auto stub = ::control::VMCreationService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  for (const char* script : {"missing.sh", "other.sh"}) {
    grpc::ClientContext c;
    ::control::CreateVMRequest req;
    req.set_script_name(script);
    req.set_script_md5(Md5Hex("what the service meant"));
    ::control::CreateVMResponse resp;
    EXPECT_FALSE(stub->CreateVM(&c, req, &resp).ok()) << script;
  }
  {
    grpc::ClientContext c;
    ::control::OperationVMRequest req;
    req.set_uuid("u1");
    req.set_action("start_vm");
    ::control::OperationVMResponse resp;
    EXPECT_FALSE(stub->OperationVM(&c, req, &resp).ok());
  }
  dir.WriteFile("etc/config.d/90-broken.toml", "[Reporter]\ninterval = 0\n");
  agent.Signal(SIGHUP);
  ASSERT_TRUE(agent.WaitForStdout("configuration reload refused", 20s)) << agent.Stdout();
  ASSERT_TRUE(agent.WaitForStdout("failed to get vm config", 20s)) << agent.Stdout();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
  const std::string out = agent.Stdout();
  for (const char* entry : {R"("msg":"Failed to download script","url":)",
                            R"("msg":"Script MD5 mismatch after download")",
                            R"("msg":"exec command fail")", R"("msg":"failed to get vm config")"}) {
    EXPECT_THAT(out, HasSubstr(entry));
  }
  EXPECT_THAT(out, Not(HasSubstr("\"stacktrace\"")));
  size_t first = out.find("\"failed to get vm config\"");
  EXPECT_EQ(out.find("\"failed to get vm config\"", first + 1), std::string::npos) << out;
}

// With an allowed-signers file only scripts their publisher signed run: each refusal names its
// cause and leaves the stored script as it was; a stored script whose signature went is refused;
// a key taken out of the file refuses its scripts from the next call on; "optional" runs an
// unsigned script and says so.
TEST(PublisherSignatures, OnlySignedScriptsRun) {
  TempDir dir;
  SshKeys keys(dir);
  HttpServer http;
  const std::string publisher = keys.Make("publisher", "ed25519");
  const std::string second = keys.Make("second", "ecdsa");
  const std::string old = keys.Make("old", "ed25519");
  keys.Make("stranger", "ed25519");
  const std::string allowed_head = "release@example namespaces=\"brantix-script\" " + publisher +
                                   "\n" + "old@example valid-before=\"20200101\" " + old + "\n";
  std::string allowed =
      dir.WriteFile("allowed_signers", allowed_head + "second@example " + second + "\n");
  auto script = [&](const std::string& name) {
    return "#!/bin/sh\ntouch " + dir.Join("ran-" + name) + "\necho " + name + "\n";
  };
  // Serves NAME (and NAME.sig, when given).
  auto serve = [&](const std::string& name, const std::string& body, const std::string& signature) {
    http.Set("/s/" + name, {.body = body});
    if (!signature.empty()) http.Set("/s/" + name + ".sig", {.body = signature});
  };
  serve("good.sh", script("good.sh"), keys.Sign("publisher", script("good.sh")));
  serve("stranger.sh", script("stranger.sh"), keys.Sign("stranger", script("stranger.sh")));
  serve("ns.sh", script("ns.sh"), keys.Sign("publisher", script("ns.sh"), "file"));
  serve("bytes.sh", script("bytes.sh"), keys.Sign("publisher", script("good.sh")));
  serve("unsigned.sh", script("unsigned.sh"), "");
  std::string sig = keys.Sign("publisher", script("cut.sh"));
  serve("cut.sh", script("cut.sh"), sig.substr(0, sig.size() / 2));
  serve("expired.sh", script("expired.sh"), keys.Sign("old", script("expired.sh")));
  serve("second.sh", script("second.sh"), keys.Sign("second", script("second.sh")));

  for (const char* d : {"scripts", "scratch"}) std::filesystem::create_directories(dir.Join(d));
  auto start = [&](const std::string& signatures) {
    std::string cfg = dir.WriteFile(
        "c.toml",
        ConfigText({.url = http.Base() + "/s/",
                    .log_file = dir.Join("agent.log"),
                    .download_extra =
                        "allowed_signers = \"" + allowed + "\"\n" +
                        (signatures.empty() ? "" : "signatures = \"" + signatures + "\"\n")}));
    return std::make_unique<AgentProcess>(
        AgentProcess::Options{.args = {"-c", cfg},
                              .binds = {{dir.Join("scripts"), "/opt/brantix/scripts"}},
                              .scratch = dir.Join("scratch")});
  };
  auto agent = start("");
  int port = WaitUntilReady(*agent, 20s);
  ASSERT_GT(port, 0) << agent->Stderr();
  auto stub = ::control::VMCreationService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  auto create = [&](const std::string& name, const std::string& body) {
    grpc::ClientContext c;
    ::control::CreateVMRequest req;
    req.set_script_name(name);
    req.set_script_md5(Md5Hex(body));
    ::control::CreateVMResponse resp;
    return stub->CreateVM(&c, req, &resp);
  };

  EXPECT_TRUE(create("good.sh", script("good.sh")).ok());
  EXPECT_TRUE(std::filesystem::exists(dir.Join("ran-good.sh")));
  EXPECT_EQ(ReadFile(dir.Join("scripts/good.sh.sig")), keys.Sign("publisher", script("good.sh")))
      << "the signature is kept beside the script";
  EXPECT_TRUE(create("second.sh", script("second.sh")).ok()) << "an ECDSA key";

  struct Case {
    const char* name;
    std::string cause;
  } cases[] = {
      {"stranger.sh", "script signature: not made by an allowed signer"},
      {"ns.sh", "script signature: made for another namespace"},
      {"bytes.sh", "script signature: made over other bytes than the script's"},
      {"unsigned.sh",
       "script signature: no signature (unsigned.sh.sig) and signatures are required"},
      {"cut.sh", "script signature: not an SSH signature (cut short or garbled)"},
      {"expired.sh", "script signature: the signer's key is not valid now"},
  };
  for (const Case& c : cases) {
    grpc::Status s = create(c.name, script(c.name));
    EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << c.name;
    EXPECT_THAT(s.error_message(), HasSubstr(c.cause)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.Join(std::string("ran-") + c.name))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.Join(std::string("scripts/") + c.name))) << c.name;
  }

  // A new version signed by a stranger does not replace the stored one, which still runs.
  const std::string v2 = script("good.sh") + "# v2\n";
  serve("good.sh", v2, keys.Sign("stranger", v2));
  EXPECT_EQ(create("good.sh", v2).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(ReadFile(dir.Join("scripts/good.sh")), script("good.sh"));
  EXPECT_TRUE(create("good.sh", script("good.sh")).ok());
  // Its signature taken away: refused at the next run, without a download.
  std::filesystem::remove(dir.Join("scripts/good.sh.sig"));
  grpc::Status gone = create("good.sh", script("good.sh"));
  EXPECT_EQ(gone.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_THAT(gone.error_message(), HasSubstr("no signature (good.sh.sig)"));

  // A key taken out of the file refuses its scripts from the next call on.
  dir.WriteFile("allowed_signers", allowed_head);
  grpc::Status removed = create("second.sh", script("second.sh"));
  EXPECT_EQ(removed.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_THAT(removed.error_message(), HasSubstr("not made by an allowed signer"));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);
  // The log names who signed what ran, and the key's fingerprint as ssh-keygen -l prints it.
  std::string log = ReadFile(dir.Join("agent.log"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"Script signature verified","script":"good.sh",)"
                             R"("signer":"release@example","fingerprint":")" +
                             keys.Fingerprint("publisher") + "\""));
  // So does the call's own closing entry.
  bool named = false;
  for (size_t at = 0; (at = log.find(R"("msg":"call",)", at)) != std::string::npos; ++at) {
    std::string entry = log.substr(at, log.find('\n', at) - at);
    named |= entry.find(R"("signer":"release@example","signerKey":")" +
                        keys.Fingerprint("publisher") + "\"") != std::string::npos;
  }
  EXPECT_TRUE(named) << log;

  // Optional: an unsigned script runs, and the log says so; a bad signature is still refused.
  agent = start("optional");
  port = WaitUntilReady(*agent, 20s);
  ASSERT_GT(port, 0) << agent->Stderr();
  stub = ::control::VMCreationService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  EXPECT_TRUE(create("unsigned.sh", script("unsigned.sh")).ok());
  EXPECT_EQ(create("stranger.sh", script("stranger.sh")).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);
  EXPECT_THAT(ReadFile(dir.Join("agent.log")),
              HasSubstr(R"("msg":"Script runs without a signature","script":"unsigned.sh")"));
}

// An agent of configuration `cfg` with its scripts' folder in `dir` and `virsh` for virsh, and a
// stub of its control service once it is ready.
struct ScriptAgent {
  ScriptAgent(TempDir& dir, const std::string& cfg, const std::string& virsh)
      : agent({.args = {"-c", cfg},
               .binds = {{dir.Join("scripts"), "/opt/brantix/scripts"}, {virsh, "/usr/bin/virsh"}},
               .scratch = dir.Join("scratch")}),
        port(WaitUntilReady(agent, 20s)),
        stub(::control::VMCreationService::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()))) {}
  AgentProcess agent;
  const int port;
  const std::unique_ptr<::control::VMCreationService::Stub> stub;
};

// OperationVM start_vm of "u1".
grpc::Status StartU1(::control::VMCreationService::Stub& stub) {
  grpc::ClientContext c;
  ::control::OperationVMRequest req;
  req.set_uuid("u1");
  req.set_action("start_vm");
  ::control::OperationVMResponse resp;
  return stub.OperationVM(&c, req, &resp);
}

// Every control call leaves a start and an end line in the audit trail, never sampled: who
// called, what for, what it came to; a trail that cannot be written refuses the calls before
// anything runs.
TEST(AuditTrail, TwoLinesForEveryCallAndNoRunWithoutThem) {
  TempDir dir;
  HttpServer http;
  const std::string script = "#!/bin/sh\necho made\n";
  http.Set("/s/c.sh", {.body = script});
  http.Set("/s/fail.sh", {.body = "#!/bin/sh\nexit 3\n"});
  for (const char* d : {"scripts", "scratch"}) std::filesystem::create_directories(dir.Join(d));
  std::string virsh = dir.WriteFile(
      "virsh", "#!/bin/sh\necho \"$*\" >> " + dir.Join("virsh.calls") + "\necho ok\n", 0755);
  const std::string trail = dir.Join("audit/audit.log");
  std::string cfg = dir.WriteFile(
      "c.toml",
      ConfigText({.url = http.Base() + "/s/", .tail = "[Audit]\nfile = \"" + trail + "\"\n"}));
  ScriptAgent a(dir, cfg, virsh);
  ASSERT_GT(a.port, 0) << a.agent.Stderr();
  AgentProcess& agent = a.agent;
  auto& stub = a.stub;
  auto power = [&] { return StartU1(*stub); };
  auto create = [&](const std::string& name, const std::string& body, const std::string& key) {
    grpc::ClientContext c;
    if (!key.empty()) c.AddMetadata("idempotency-key", key);
    ::control::CreateVMRequest req;
    req.set_script_name(name);
    req.set_script_md5(Md5Hex(body));
    req.set_uuid("u2");
    ::control::CreateVMResponse resp;
    return stub->CreateVM(&c, req, &resp);
  };
  ASSERT_TRUE(create("c.sh", script, "k1").ok());
  ASSERT_TRUE(create("c.sh", script, "k1").ok());  // a replay
  EXPECT_EQ(create("fail.sh", "#!/bin/sh\nexit 3\n", "").error_code(), grpc::StatusCode::UNKNOWN);
  ASSERT_TRUE(power().ok());

  std::vector<std::string> lines;
  {
    std::istringstream in(ReadFile(trail));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 8u) << ReadFile(trail);
  EXPECT_THAT(lines[0], ::testing::StartsWith(R"({"event":"start","ts":")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("method":"CreateVM","peer":"ipv4:127.0.0.1:)"));
  EXPECT_THAT(lines[0],
              HasSubstr(R"("uuid":"u2","idempotencyKey":"k1","script":"c.sh","digest":")" +
                        Md5Hex(script) + "\"}"));
  EXPECT_THAT(lines[1], HasSubstr(R"("event":"end")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("code":"OK","duration":")"));
  EXPECT_THAT(lines[3], HasSubstr(R"("replayed":")"));
  EXPECT_THAT(lines[5], HasSubstr(R"("code":"UNKNOWN","message":"exit status 3")"));
  EXPECT_THAT(lines[5], HasSubstr(R"("exitStatus":"3")"));
  EXPECT_THAT(lines[6], HasSubstr(R"("method":"OperationVM")"));
  EXPECT_THAT(lines[6], HasSubstr(R"("action":"start_vm")"));
  // Each call id: one start, then one end.
  for (size_t i = 0; i < lines.size(); i += 2) {
    std::string id = lines[i].substr(lines[i].find(R"("call":")") + 8);
    id = id.substr(0, id.find('"'));
    EXPECT_THAT(lines[i + 1], HasSubstr(R"("call":")" + id + "\"")) << i;
  }

  // The trail made unwritable (a folder where its file was): calls are refused, nothing runs.
  std::filesystem::remove(trail);
  std::filesystem::create_directory(trail);
  grpc::Status refused;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    refused = power();
    if (!refused.ok()) break;
  }
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_THAT(refused.error_message(), HasSubstr("audit trail unwritable: "));
  const std::string calls = ReadFile(dir.Join("virsh.calls"));
  EXPECT_EQ(power().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(ReadFile(dir.Join("virsh.calls")), calls) << "a refused call ran virsh";
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
}

// With on_failure = "continue", a trail that cannot be written loses its lines, counted, and the
// calls run.
TEST(AuditTrail, ContinueRunsTheCallsAndCountsTheLostLines) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("scratch"));
  std::string virsh = dir.WriteFile(
      "virsh", "#!/bin/sh\necho \"$*\" >> " + dir.Join("virsh.calls") + "\necho ok\n", 0755);
  const std::string trail = dir.Join("audit.log");
  std::string cfg = dir.WriteFile(
      "c.toml", ConfigText({.log_file = dir.Join("agent.log"),
                            .tail = "[Audit]\nfile = \"" + trail +
                                    "\"\non_failure = \"continue\"\n[Metrics]\naddr = "
                                    "\"127.0.0.1:0\"\n"}));
  AgentProcess agent(
      {.args = {"-c", cfg}, .binds = {{virsh, "/usr/bin/virsh"}}, .scratch = dir.Join("scratch")});
  int port = WaitUntilReady(agent, 20s);
  ASSERT_GT(port, 0) << agent.Stderr();
  auto stub = ::control::VMCreationService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  auto power = [&] { return StartU1(*stub); };
  std::string log;
  for (int i = 0; i < 1000 && log.find(R"("msg":"started")") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    log = ReadFile(dir.Join("agent.log"));
  }
  const int metrics = MetricsPort(log);
  ASSERT_GT(metrics, 0) << log;
  // The trail made unwritable (a folder where its file was): the calls run all the same, and
  // the lines they could not leave are counted.
  std::filesystem::remove(trail);
  std::filesystem::create_directory(trail);
  int calls = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until &&
       Scrape(metrics).find("brantix_audit_lines_lost_total 0") != std::string::npos;
       std::this_thread::sleep_for(100ms)) {
    grpc::Status s = power();
    ASSERT_TRUE(s.ok()) << s.error_message();
    ++calls;
  }
  EXPECT_THAT(Scrape(metrics), ::testing::Not(HasSubstr("brantix_audit_lines_lost_total 0")));
  std::string ran = ReadFile(dir.Join("virsh.calls"));
  EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), calls);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
}

// A domain name the host does not know yet may be the VM a CreateVM is making: a ScaleVM that
// names it waits for that CreateVM to end, and then runs.
TEST_F(ControlE2E, ANameNotKnownYetWaitsForTheVmsBeingMade) {
  const std::string make = "#!/bin/sh\ntouch " + dir_.Join("make.started") + "\nflock -s " +
                           dir_.Join("gate") + " true\necho made >> " + dir_.Join("order") + "\n";
  const std::string scale = "#!/bin/sh\necho scaled >> " + dir_.Join("order") + "\n";
  http_.Set("/s/make.sh", {.body = make});
  http_.Set("/s/scale.sh", {.body = scale});
  std::thread creating([&] {
    grpc::ClientContext c;
    ::control::CreateVMRequest req;
    req.set_script_name("make.sh");
    req.set_script_md5(Md5Hex(make));
    req.set_uuid("3f2c6a6e-0000-4000-8000-0000000000aa");
    ::control::CreateVMResponse resp;
    EXPECT_TRUE(stub_->CreateVM(&c, req, &resp).ok());
  });
  for (int i = 0; i < 2000 && !std::filesystem::exists(dir_.Join("make.started")); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(std::filesystem::exists(dir_.Join("make.started")));
  std::thread scaling([&] {
    grpc::ClientContext c;
    ::control::ScaleVMRequest req;
    req.set_domain("vm-being-made");
    req.set_script_name("scale.sh");
    req.set_script_md5(Md5Hex(scale));
    ::control::ScaleVMResponse resp;
    EXPECT_TRUE(stub_->ScaleVM(&c, req, &resp).ok());
  });
  // It waits for the VM being made (Status counts it), and runs only once that has ended.
  EXPECT_EQ(WaitingForVm(channel_), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("order")));
  close(gate_);
  gate_ = -1;
  creating.join();
  scaling.join();
  EXPECT_EQ(ReadFile(dir_.Join("order")), "made\nscaled\n");
}

// With one place for scripts and none to wait in (the power lane may queue one), a CreateVM that
// runs long leaves the power lane alone: a power call on another VM is answered at once, another
// script call is refused; a power call on the VM being made still waits for it.
TEST(Lanes, APowerCallNeverWaitsForAPlaceBehindAScript) {
  TempDir dir;
  HttpServer http;
  for (const char* d : {"scripts", "scratch"}) std::filesystem::create_directories(dir.Join(d));
  const std::string make =
      "#!/bin/sh\ntouch " + dir.Join("make.started") + "\nflock -s " + dir.Join("gate") + " true\n";
  http.Set("/s/make.sh", {.body = make});
  int gate = open(dir.WriteFile("gate", "").c_str(), O_RDONLY | O_CLOEXEC);
  flock(gate, LOCK_EX);
  std::string virsh = dir.WriteFile(
      "virsh", "#!/bin/sh\necho \"$*\" >> " + dir.Join("virsh.calls") + "\necho ok\n", 0755);
  std::string cfg = dir.WriteFile(
      "c.toml",
      ConfigText({.url = http.Base() + "/s/",
                  .grpc_extra = "max_calls = 1\nmax_queued = 0\nmax_power_queued = 1\n"}));
  ScriptAgent a(dir, cfg, virsh);
  ASSERT_GT(a.port, 0) << a.agent.Stderr();
  AgentProcess& agent = a.agent;
  auto& stub = a.stub;
  const int port = a.port;
  const std::string vm_a = "3f2c6a6e-0000-4000-8000-00000000000a";
  const std::string vm_b = "3f2c6a6e-0000-4000-8000-00000000000b";
  auto create = [&](const std::string& uuid) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 30s);
    ::control::CreateVMRequest req;
    req.set_script_name("make.sh");
    req.set_script_md5(Md5Hex(make));
    req.set_uuid(uuid);
    ::control::CreateVMResponse resp;
    return stub->CreateVM(&c, req, &resp);
  };
  auto power = [&](const std::string& uuid, std::chrono::seconds within) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + within);
    ::control::OperationVMRequest req;
    req.set_uuid(uuid);
    req.set_action("reboot_vm");
    ::control::OperationVMResponse resp;
    return stub->OperationVM(&c, req, &resp);
  };
  std::future<grpc::Status> making = std::async(std::launch::async, [&] { return create(vm_a); });
  for (int i = 0; i < 2000 && !std::filesystem::exists(dir.Join("make.started")); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  if (!std::filesystem::exists(dir.Join("make.started"))) close(gate);
  ASSERT_TRUE(std::filesystem::exists(dir.Join("make.started")));

  grpc::Status other = power(vm_b, 10s);
  EXPECT_TRUE(other.ok()) << other.error_code() << ": " << other.error_message();
  EXPECT_EQ(create("3f2c6a6e-0000-4000-8000-00000000000c").error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(ReadFile(dir.Join("virsh.calls")), "reset " + vm_b + "\n");
  std::future<grpc::Status> same = std::async(std::launch::async, [&] { return power(vm_a, 30s); });
  EXPECT_EQ(WaitingForVm(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                             grpc::InsecureChannelCredentials())),
            1)
      << "the power call on the VM being made did not wait for it";
  close(gate);
  EXPECT_TRUE(making.get().ok());
  EXPECT_TRUE(same.get().ok());
  EXPECT_EQ(ReadFile(dir.Join("virsh.calls")), "reset " + vm_b + "\nreset " + vm_a + "\n");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
}

// The caller's request id and trace context cross to the script (with the call's id), and the
// request id comes back with the answer; a malformed trace context is left out.
TEST_F(ControlE2E, IdsCrossFromTheCallerToTheScript) {
  const std::string env =
      "#!/bin/sh\necho \"[$BRANTIX_CALL_ID][$BRANTIX_REQUEST_ID][$TRACEPARENT]\"\n";
  http_.Set("/s/env.sh", {.body = env});
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  for (const std::string& traceparent :
       std::vector<std::string>{"00-" + trace + "-00f067aa0ba902b7-01", "00-nonsense"}) {
    grpc::ClientContext c;
    c.AddMetadata("x-request-id", "req-7");
    c.AddMetadata("traceparent", traceparent);
    ::control::CreateVMRequest req;
    req.set_script_name("env.sh");
    req.set_script_md5(Md5Hex(env));
    ::control::CreateVMResponse resp;
    ASSERT_TRUE(stub_->CreateVM(&c, req, &resp).ok());
    auto header = [&](const char* key) {
      auto it = c.GetServerInitialMetadata().find(key);
      return it == c.GetServerInitialMetadata().end()
                 ? std::string()
                 : std::string(it->second.data(), it->second.size());
    };
    EXPECT_EQ(header("x-request-id"), "req-7");
    const std::string told = "[" + header("brantix-call-id") + "][req-7][";
    EXPECT_THAT(resp.message(), ::testing::StartsWith(told)) << resp.message();
    if (traceparent == "00-nonsense") {
      EXPECT_EQ(resp.message(), told + "]\n");
      continue;
    }
    // A child span: the caller's trace, a span of its own.
    EXPECT_THAT(resp.message(),
                ::testing::MatchesRegex(".*\\]\\[00-" + trace + "-[0-9a-f]{16}-01\\]\n"));
    EXPECT_THAT(resp.message(), Not(HasSubstr("00f067aa0ba902b7")));
  }
}

// An idempotency key keeps what ran and nothing else: a download that failed (404) is not kept,
// so the retry under the same key downloads again once the script is there and runs it; what
// that run came to (here an exit status) is then given again without running anything.
TEST_F(ControlE2E, AKeyKeepsWhatRanAndNotWhatFailedBeforeIt) {
  const std::string failing = "#!/bin/sh\necho ran >> " + dir_.Join("runs") + "\nexit 3\n";
  auto create = [&] {
    grpc::ClientContext c;
    c.AddMetadata("idempotency-key", "create-u7");
    ::control::CreateVMRequest req;
    req.set_uuid("u7");
    req.set_script_name("late.sh");
    req.set_script_md5(Md5Hex(failing));
    ::control::CreateVMResponse resp;
    return stub_->CreateVM(&c, req, &resp);
  };
  grpc::Status missing = create();
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(missing.error_message(), HasSubstr("status code: 404"));
  http_.Set("/s/late.sh", {.body = failing});
  grpc::Status ran = create();
  EXPECT_EQ(ran.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(ran.error_message(), HasSubstr("exit status 3"));
  grpc::Status again = create();
  EXPECT_EQ(again.error_code(), ran.error_code());
  EXPECT_EQ(again.error_message(), ran.error_message());
  EXPECT_EQ(ReadFile(dir_.Join("runs")), "ran\n") << "the kept answer ran the script again";
}

TEST_F(ControlE2E, ThePeersDeadlineStopsTheProgram) {
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + 1s);
  ::control::OperationVMRequest req;
  req.set_uuid("u1");
  req.set_action("reboot_vm");
  ::control::OperationVMResponse resp;
  EXPECT_EQ(stub_->OperationVM(&c, req, &resp).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  for (int i = 0; i < 200 && ReadFile(log_).find("exec command timeout") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(
      ReadFile(log_),
      HasSubstr(
          R"("msg":"exec command timeout","exeCommand":"/usr/bin/virsh","cmdConfig":["reset","u1"],"error":"context deadline exceeded","stderr":"","call":")"));
}

TEST_F(ControlE2E, AStopWaitsForTheCallInProgress) {
  std::future<grpc::Status> result = RebootHeldAtTheGate();
  agent_->Signal(SIGTERM);
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(agent_->Stdout().find("grpc server exit."), std::string::npos);
  Release();
  EXPECT_TRUE(result.get().ok());
  EXPECT_EQ(agent_->Wait(10s), 0);
  EXPECT_EQ(agent_->Stdout(), "grpc server listening on: 127.0.0.1:" + std::to_string(port_) +
                                  "\ngrpc server exit.\nprocess exit.\n");
}

// An operator who cannot wait sends the stop signal again: the calls still running are cut short
// (their programs killed, CANCELLED to the callers) and the agent ends in order, soon.
TEST_F(ControlE2E, ASecondStopSignalCancelsTheCallsInProgress) {
  std::future<grpc::Status> result = RebootHeldAtTheGate();
  agent_->Signal(SIGTERM);
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
  auto start = std::chrono::steady_clock::now();
  agent_->Signal(SIGTERM);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  grpc::Status status = result.get();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED) << status.error_message();
  EXPECT_EQ(agent_->Wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(agent_->Stdout(), "grpc server listening on: 127.0.0.1:" + std::to_string(port_) +
                                  "\ngrpc server exit.\nprocess exit.\n");
  // The stand-in virsh and the flock it waits in went with their group.
  EXPECT_FALSE(AnyProcessMentions(dir_.Join("gate")));
}

// What a hostile world sends the control path: each ends the one call, cleanly, with a clear error;
// nothing is left behind and the agent still stops at once.
TEST_F(ControlE2E, HostilePeersEndTheirOwnCallOnly) {
  auto power = [&](const std::string& uuid, ::control::OperationVMResponse* resp) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 30s);
    ::control::OperationVMRequest req;
    req.set_uuid(uuid);
    req.set_action("start_vm");
    return stub_->OperationVM(&c, req, resp);
  };
  ::control::OperationVMResponse resp;

  // A NUL in a field is refused before anything runs, instead of being cut short.
  grpc::Status s = power(std::string("a\0b", 3), &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "fork/exec /usr/bin/virsh: invalid argument");
  EXPECT_EQ(ReadFile(dir_.Join("virsh.calls")), "");

  // Output that is not UTF-8 arrives as valid UTF-8, so every client can decode the answer.
  dir_.WriteFile("virsh", "#!/bin/sh\nprintf 'ok \\377\\n'\n", 0755);
  s = power("u1", &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.message(), "ok \xef\xbf\xbd\n");

  // A virsh that writes without end is stopped at the output cap.
  dir_.WriteFile("virsh", "#!/bin/sh\nexec cat /dev/zero\n", 0755);
  s = power("u1", &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(),
            "standard output of /usr/bin/virsh passed the 16 MiB cap: program killed");

  // A download server that stalls mid-body: each call ends at its own deadline, and neither
  // threads nor descriptors nor temporary files stay behind.
  http_.Set("/s/slow.sh", {.body = std::string(100000, 'x'), .mode = HttpResponse::Mode::kStall});
  auto count = [&](const std::string& dir) {
    return std::distance(std::filesystem::directory_iterator(dir),
                         std::filesystem::directory_iterator());
  };
  const std::string proc = "/proc/" + std::to_string(agent_->pid());
  auto fds_before = count(proc + "/fd");
  std::vector<std::thread> callers;
  std::atomic<int> deadline_exceeded{0};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + 2s);
      ::control::DeleteVMRequest req;
      req.set_script_name("slow.sh");
      req.set_script_md5(Md5Hex("x"));
      ::control::DeleteVMResponse r;
      if (stub_->DeleteVM(&c, req, &r).error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        ++deadline_exceeded;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(deadline_exceeded, 8);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // each ended by its own 2 s deadline
  // The agent's side ends with the deadline too: its descriptors come back and no temp is left.
  for (int i = 0; i < 300 && (count(proc + "/fd") > fds_before || count(scripts_) > 0); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(count(proc + "/fd"), fds_before);
  EXPECT_EQ(count(scripts_), 0);
  // The entry is written by the logger's own thread: it may come a moment after the call ends.
  for (int i = 0; i < 500 && ReadFile(log_).find("context deadline exceeded") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(ReadFile(log_), HasSubstr("context deadline exceeded"));

  // The stalled downloads do not hold the graceful stop.
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(30s), 0);
}

}  // namespace
}  // namespace brantix::testing
