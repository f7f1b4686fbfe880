// The real brantixctl against the real agent (in a private mount namespace over its script
// folder, /usr/bin/virsh and the SSH configuration), with a local script server.

#include "ctl/ctl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "control.pb.h"
#include "gmock/gmock.h"
#include "google/protobuf/struct.pb.h"
#include "google/protobuf/util/json_util.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "reporter.grpc.pb.h"
#include "testing/certs.h"
#include "testing/http_server.h"
#include "tests/agent_env.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Runs the command-line program as a child process and checks what a user or a calling script
// would see: exit status, standard output and standard error. The fixture prepares stub files and
// a script server first, then starts an agent bound to them, and its tests send commands through
// `Invoke`, which adds the agent's address. Stub scripts echo their arguments, so an expected
// output shows exactly which arguments arrived and in what order. The tests outside the fixture
// need no agent: they start the program's sink or health watch directly, or call a library
// function. Exit status 0 means success, 1 a failed call or run, 2 a usage error.
const std::string kScript = "#!/bin/sh\necho \"script $*\"\n";

struct Outcome {
  int status;
  std::string out, err;
};

class Ctl : public ::testing::Test {
 protected:
  Ctl() {
    for (const char* d : {"scripts", "scratch", "ssh", "qemu"})
      std::filesystem::create_directories(dir_.Join(d));
    dir_.WriteFile("ssh/sshd_config", "ListenAddress 192.0.2.30\n");
    // "fail" fails; "reset" waits for the test's gate.
    virsh_ = dir_.WriteFile("virsh",
                            "#!/bin/sh\n[ \"$2\" = fail ] && { echo nope >&2; exit 1; }\n"
                            "[ \"$1\" = reset ] && flock -s " +
                                dir_.Join("gate") + " true\necho \"virsh $*\"\n",
                            0755);
    gate_ = open(dir_.WriteFile("gate", "").c_str(), O_RDONLY | O_CLOEXEC);
    flock(gate_, LOCK_EX);
    script_ = dir_.WriteFile("local/s.sh", kScript);
    http_.Set("/s/s.sh", {.body = kScript});
    std::string cfg = dir_.WriteFile("c.toml", ConfigText({.report_addr = sink_port_.Address(),
                                                           .interval = 1,
                                                           .url = http_.Base() + "/s/",
                                                           .log_file = dir_.Join("agent.log")}));
    agent_ = std::make_unique<AgentProcess>(
        AgentProcess::Options{.args = {"-c", cfg},
                              .binds = {{dir_.Join("scripts"), "/opt/brantix/scripts"},
                                        {virsh_, "/usr/bin/virsh"},
                                        {dir_.Join("ssh"), "/etc/ssh"},
                                        {dir_.Join("qemu"), "/etc/libvirt/qemu"}},
                              .scratch = dir_.Join("scratch")});
    port_ = WaitUntilReady(*agent_, 20s);
    EXPECT_GT(port_, 0) << agent_->Stderr();
  }
  ~Ctl() override { close(gate_); }

  Outcome Invoke(std::vector<std::string> args) {
    // The address goes in front of the command, where the program takes its global options; a
    // test's own global options follow it.
    args.insert(args.begin(), {"--addr", "127.0.0.1:" + std::to_string(port_)});
    AgentProcess ctl({.args = args, .program = AgentProcess::CtlBinary()});
    int status = ctl.Wait(60s);
    return {status, ctl.Stdout(), ctl.Stderr()};
  }

  TempDir dir_;
  HttpServer http_;
  std::string virsh_, script_;
  int gate_ = -1, port_ = 0;
  ReservedPort sink_port_;  // the sink a test starts later, where the agent already reports
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(Ctl, EveryCallCommandAnswersAsTheAgentDoes) {
  Outcome r = Invoke({"power", "start", "u1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "virsh start u1\n");

  r = Invoke({"--json", "power", "shutdown", "u1"});
  ASSERT_EQ(r.status, 0) << r.err;
  ::control::OperationVMResponse power;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(r.out, &power).ok()) << r.out;
  EXPECT_EQ(power.message(), "virsh destroy u1\n");

  r = Invoke({"create", "--script", "s.sh", "--md5-of", script_, "--uuid", "u-9", "--cpu", "2",
              "--gw", "gw; rm -rf /"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "script  2    u-9    gw; rm -rf /   \n");
  r = Invoke(
      {"delete", "--script", "s.sh", "--md5", Md5Hex(kScript), "--domain", "vm01", "--uuid", "u1"});
  EXPECT_EQ(r.out, "script vm01 u1\n");
  r = Invoke({"scale", "--script", "s.sh", "--md5", Md5Hex(kScript), "--domain", "vm01", "--cpu",
              "4", "--memory", "8192"});
  EXPECT_EQ(r.out, "script vm01 4 8192\n");
  r = Invoke({"--json", "recreate", "--script", "s.sh", "--md5", Md5Hex(kScript), "--os", "deb"});
  ::control::ReCreateVMResponse recreated;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(r.out, &recreated).ok()) << r.out;
  EXPECT_EQ(recreated.message(), "script  deb     \n");

  // A failed call: the status on standard error, exit 1.
  r = Invoke({"power", "start", "fail"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // With the call's id, which its log entries carry.
  EXPECT_THAT(
      r.err,
      MatchesRegex("UNKNOWN: exit status 1\ncall id: [0-9a-f-]+\nrequest id: ctl-[0-9a-f]+\n"));
  const std::string id =
      r.err.substr(9 + r.err.find("call id: "),
                   r.err.find('\n', r.err.find("call id: ")) - 9 - r.err.find("call id: "));
  // The log's writer takes its entries a moment after the answer: the file, once it holds
  // `text` (bounded).
  auto log_with = [&](const std::string& text) {
    std::string log = ReadFile(dir_.Join("agent.log"));
    for (int i = 0; i < 1000 && log.find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      log = ReadFile(dir_.Join("agent.log"));
    }
    return log;
  };
  EXPECT_THAT(log_with(R"("call":")" + id + "\""), HasSubstr(R"("call":")" + id + "\""));
  // A request id of the caller's own is logged with the call, and echoed.
  r = Invoke({"--request-id", "req-42", "power", "start", "fail"});
  EXPECT_THAT(r.err, HasSubstr("request id: req-42\n"));
  EXPECT_THAT(log_with(R"("requestId":"req-42")"), HasSubstr(R"("requestId":"req-42")"));
  // The log says why, at the default level.
  EXPECT_THAT(ReadFile(dir_.Join("agent.log")),
              HasSubstr(R"("error":"exit status 1","stderr":"nope\n","call":")"));
  // Without an audit trail the call entry is what it always was.
  EXPECT_THAT(ReadFile(dir_.Join("agent.log")), ::testing::Not(HasSubstr(R"("exitStatus")")));
  r = Invoke({"create", "--script", "s.sh", "--md5", "0123"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("UNKNOWN: script MD5 mismatch after download: expected "
                                "0123, computed " +
                                Md5Hex(kScript) + "\ncall id: "));
  // A SHA-256 of the local copy; a key the agent keeps the answer under.
  r = Invoke({"--idempotency-key", "create-u-10", "create", "--script", "s.sh", "--sha256-of",
              script_, "--uuid", "u-10"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "script      u-10       \n");
}

TEST_F(Ctl, UsageErrorsAndDeadlines) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"nosuch"},
                                             {"power", "start"},
                                             {"power", "jump", "u1"},
                                             {"--bogus", "power", "start", "u1"},
                                             {"delete", "--script", "s.sh", "--domain", "d"},
                                             {"--timeout", "ten", "power", "start", "u1"},
                                             {"create", "--script", "s", "--md5-of", "/none"},
                                             {"--timeout", "99999999999999999h", "health"},
                                             {"--timeout", "0s", "health"},
                                             {"--timeout", "25h", "health"}}) {
    Outcome r = Invoke(args);
    EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err, "") << args[0];
  }
  // An address is checked as the agent checks the one it reports to.
  for (const auto& [addr, want] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1:8080/x",
            "(a URL; write host:port without the scheme, as "
            "\"127.0.0.1:8080\")"},
           {"127.0.0.1", "(no port)"},
           {":8080", "(no host)"}}) {
    AgentProcess ctl({.args = {"--addr", addr, "health"}, .program = AgentProcess::CtlBinary()});
    EXPECT_EQ(ctl.Wait(60s), 2) << addr;
    EXPECT_THAT(ctl.Stderr(), HasSubstr("--addr must be host:port, got \"" + addr + "\" " + want))
        << addr;
  }
  Outcome help = Invoke({"power", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Example: brantixctl power reboot UUID"));

  auto start = std::chrono::steady_clock::now();
  Outcome r = Invoke({"--timeout", "500ms", "power", "reboot", "u1"});  // virsh waits at the gate
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("DEADLINE_EXCEEDED: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// A call that fails in the TLS handshake (the agent speaks plaintext) is told in one line; gRPC's
// own lines about the handshake only with --verbose.
TEST_F(Ctl, AFailedCallIsOneLineUnlessVerbose) {
  std::vector<std::string> tls = {"--timeout", "2s",    "--tls-ca", StandardCerts().Crt("ca"),
                                  "power",     "start", "u1"};
  Outcome r = Invoke(tls);
  EXPECT_EQ(r.status, 1);
  // The status name is left open, since a handshake that fails may end in more than one code.
  EXPECT_THAT(r.err, ::testing::MatchesRegex("[A-Z_]+: .*\n"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  tls.insert(tls.begin(), "--verbose");
  r = Invoke(tls);
  EXPECT_EQ(r.status, 1);
  EXPECT_GT(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A watch of a port that never answers ends at --timeout; once answered, it is not bounded.
TEST(CtlAlone, AHealthWatchWaitsForItsFirstAnswerOnlyUntilTheTimeout) {
  int port = 0;
  int fd = ListenLoopback(&port);  // takes connections, never speaks
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  // Started directly, since `Invoke` belongs to the fixture and would add that agent's address.
  AgentProcess ctl({.args = {"--addr", "127.0.0.1:" + std::to_string(port), "--timeout", "1s",
                             "health", "--watch"},
                    .program = AgentProcess::CtlBinary()});
  EXPECT_EQ(ctl.Wait(20s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_THAT(ctl.Stderr(), HasSubstr("DEADLINE_EXCEEDED: "));
  close(fd);
}

// A port another sink holds is refused, not shared (reports would be split between the two);
// the summary form is one short line a report.
TEST(CtlAlone, ASinkTakesItsPortAloneAndSumsUpReports) {
  AgentProcess first({.args = {"sink", "--summary", "--listen", "127.0.0.1:0"},
                      .program = AgentProcess::CtlBinary()});
  ASSERT_TRUE(first.WaitForStderr("sink listening on 127.0.0.1:", 10s));
  std::string err = first.Stderr();
  const std::string port = err.substr(err.rfind(':') + 1, err.find('\n') - err.rfind(':') - 1);
  AgentProcess second(
      {.args = {"sink", "--listen", "127.0.0.1:" + port}, .program = AgentProcess::CtlBinary()});
  EXPECT_EQ(second.Wait(10s), 1);
  EXPECT_THAT(second.Stderr(), HasSubstr("cannot listen"));

  auto stub = ::reporter::AgentService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + port, grpc::InsecureChannelCredentials()));
  ::reporter::AgentReport report;
  report.set_ip("192.0.2.9");
  (*report.mutable_virtualmachines())["u2"].set_state("shutoff");
  (*report.mutable_virtualmachines())["u1"].set_state("running");
  (*report.mutable_virtualmachines())["u1"].set_name("vm01");
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + 10s);
  ::reporter::Response resp;
  ASSERT_TRUE(stub->Report(&c, report, &resp).ok());
  EXPECT_TRUE(first.WaitForStdout("\n", 10s));
  EXPECT_EQ(first.Stdout(), "report 1 from 192.0.2.9: 2 domains: vm01 (u1) running, u2 shutoff\n");
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(10s), 0);
}

// The sink whose standard output nobody reads (a full pipe) still stops at SIGTERM, and refuses
// reports it cannot hold rather than keep them all.
TEST(CtlAlone, ASinkWhoseOutputIsFullStillStops) {
  ReservedPort reserved;
  int port = reserved.port();
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(AgentProcess::CtlBinary().c_str(), "brantixctl", "sink", "--listen",
          ("127.0.0.1:" + std::to_string(port)).c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  for (int i = 0; i < 100 && !channel->WaitForConnected(std::chrono::system_clock::now() + 100ms);
       ++i) {
  }
  auto stub = ::reporter::AgentService::NewStub(channel);
  ::reporter::AgentReport report;
  report.set_ip(std::string(100000, 'x'));  // a few reports fill the pipe
  int refused = 0, delivered = 0;
  for (int i = 0; i < 400 && refused == 0; ++i) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    ::reporter::Response resp;
    grpc::Status st = stub->Report(&c, report, &resp);
    if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) ++refused;
    if (st.ok()) ++delivered;
  }
  EXPECT_GT(delivered, 0);
  EXPECT_EQ(refused, 1) << "the sink held every report";
  kill(pid, SIGTERM);
  int status = -1;
  for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (status == -1) kill(pid, SIGKILL), waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(out[0]);
}

TEST_F(Ctl, HealthAndTheSink) {
  // Nothing receives the reports yet: the agent as a whole is not serving for long.
  Outcome r = Invoke({"health", "control.VMCreationService"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "SERVING\n");
  r = Invoke({"health", "no.such.service"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("NOT_FOUND: "));

  AgentProcess sink({.args = {"sink", "--listen", sink_port_.Address(), "--code", "0"},
                     .program = AgentProcess::CtlBinary()});
  // Every line is one whole report, as JSON.
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(sink.Stdout());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  for (int i = 0; i < 1000 && lines().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(lines().size(), 2u) << sink.Stderr();
  for (const std::string& line : lines()) {
    google::protobuf::Struct s;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(line, &s).ok()) << line;
    EXPECT_THAT(s.fields().at("time").string_value(), HasSubstr("T"));
    EXPECT_THAT(s.fields().at("peer").string_value(), HasSubstr("127.0.0.1"));
    EXPECT_EQ(s.fields().at("report").struct_value().fields().at("IP").string_value(),
              "192.0.2.30");
  }
  r = Invoke({"health"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = Invoke({"--json", "health"});
  EXPECT_EQ(r.out, "{\"service\":\"\",\"status\":\"SERVING\",\"reason\":\"\"}\n") << r.err;

  // The status: read by people, by programs, and the last report as the agent sent it.
  r = Invoke({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nhealth: SERVING\n"));
  EXPECT_THAT(r.out, HasSubstr("\nlast reload: none since the start\n"));
  EXPECT_THAT(r.out, HasSubstr(" delivered; "));
  r = Invoke({"--json", "status"});
  google::protobuf::Struct status;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(r.out, &status).ok()) << r.out;
  EXPECT_TRUE(status.fields().at("lastPass").struct_value().fields().at("delivered").bool_value());
  r = Invoke({"status", "--last-report"});
  google::protobuf::Struct report;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(r.out, &report).ok()) << r.out;
  EXPECT_EQ(report.fields().at("IP").string_value(), "192.0.2.30");
  sink.Signal(SIGTERM);
  EXPECT_EQ(sink.Wait(10s), 0);
}

// Why an agent is not serving, as `health` prints it beside NOT_SERVING.
// A server whose answer does not decode (its message is not valid UTF-8): the tool says so and
// shows what came, instead of a missing method.
TEST(CtlAlone, AnAnswerThatDoesNotDecodeIsShownAsItCame) {
  class Odd final : public grpc::CallbackGenericService {
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
      class Reactor : public grpc::ServerGenericBidiReactor {
       public:
        Reactor() { StartRead(&in_); }
        void OnReadDone(bool ok) override {
          if (!ok) return Finish(grpc::Status::OK);
          // OperationVMResponse{message: "ok \xff\xfe"}
          static const char kAnswer[] = "\x0a\x05ok \xff\xfe";
          grpc::Slice slice(kAnswer, sizeof kAnswer - 1);
          out_ = grpc::ByteBuffer(&slice, 1);
          StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
        }
        void OnDone() override { delete this; }

       private:
        grpc::ByteBuffer in_, out_;
      };
      return new Reactor;
    }
  } odd;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&odd);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_GT(port, 0);
  AgentProcess ctl({.args = {"--addr", "127.0.0.1:" + std::to_string(port), "power", "start", "u1"},
                    .program = AgentProcess::CtlBinary()});
  EXPECT_EQ(ctl.Wait(60s), 1);
  EXPECT_EQ(ctl.Stderr(),
            "the agent answered, but its control.OperationVMResponse does not decode (a text that "
            "is not valid UTF-8?); as it came:\n  message: ok \\xff\\xfe\n");
  server->Shutdown();
}

// Every option the tool takes, at the top and in each command, is in its manual page.
TEST(CtlAlone, TheManualPageNamesEveryOption) {
  std::string page = ReadFile(std::string(BRANTIX_SOURCE_DIR) + "/ctl/brantixctl.1");
  ASSERT_FALSE(page.empty());
  page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
  std::set<std::string> missing;
  int options = 0;
  for (const char* command : {"", "power", "create", "delete", "scale", "recreate", "health",
                              "status", "sink", "version"}) {
    std::vector<std::string> args;
    if (*command != '\0') args.push_back(command);
    args.push_back("--help");
    AgentProcess ctl({.args = args, .program = AgentProcess::CtlBinary()});
    ASSERT_EQ(ctl.Wait(60s), 0) << command;
    const std::string help = ctl.Stdout();
    std::regex option(R"((^|[\s,\[])(--[a-z0-9][a-z0-9-]*))");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
         it != std::sregex_iterator(); ++it) {
      std::string name = (*it)[2];
      ++options;
      if (page.find(name) == std::string::npos) missing.insert(name);
    }
  }
  EXPECT_GT(options, 30);
  EXPECT_THAT(missing, ::testing::IsEmpty());
}

// Why an agent is not serving, as `health` prints it beside NOT_SERVING.
TEST(CtlAlone, TheReasonNamesEachPartThatDoesNotServe) {
  brantix::v1::StatusResponse s;
  // A serving component, which must leave no trace in the reason text.
  auto* control = s.add_components();
  control->set_name("control server");
  control->set_health("SERVING");
  auto* collector = s.add_components();
  collector->set_name("collector");
  collector->set_health("NOT_SERVING");
  collector->set_reason("3 passes in a row failed: report: connection refused");
  EXPECT_EQ(brantix::ctl::NotServingReason(s),
            "collector: 3 passes in a row failed: report: connection refused");
  // The pointer stays valid, as nothing has been removed from the list. With each component
  // serving, the reason is empty.
  collector->set_health("SERVING");
  collector->clear_reason();
  EXPECT_EQ(brantix::ctl::NotServingReason(s), "");
}

}  // namespace
}  // namespace brantix::testing
