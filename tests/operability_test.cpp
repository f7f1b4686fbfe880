// What an operator sees of the real binary: the configuration check, health, reflection,
// metrics and the systemd notifications.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "agent.grpc.pb.h"
#include "center/reporter/host_facts.h"
#include "control.grpc.pb.h"
#include "gmock/gmock.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "health.grpc.pb.h"
#include "reflection.grpc.pb.h"
#include "testing/grpc_raw.h"
#include "testing/http_server.h"
#include "testing/notify_socket.h"
#include "testing/report_sink.h"
#include "tests/agent_env.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;
using grpc::health::v1::HealthCheckResponse;
using ::testing::HasSubstr;
using ::testing::Not;

// Each case runs the real binary to its end and checks exit status, standard output and standard
// error: 0 for a configuration that can be used, 2 for one that is refused. Fixed output is
// compared whole, so an extra line fails the test; messages that carry more detail are matched by
// the part that matters.
TEST(ConfigCheck, GoodAndBadFiles) {
  TempDir dir;
  // This directory is bound over /etc/ssh for the run below, so the "report ip" line depends on
  // this file and not on the sshd of the machine that runs the tests.
  dir.WriteFile("ssh/sshd_config", "ListenAddress 192.0.2.10\n");
  std::string good = dir.WriteFile("good.toml", ConfigText({.port = 8080}));
  AgentProcess ok({.args = {"-t", "-c", good}, .binds = {{dir.Join("ssh"), "/etc/ssh"}}});
  EXPECT_EQ(ok.Wait(10s), 0);
  EXPECT_EQ(ok.Stdout(),
            "report ip: ListenAddress of /etc/ssh/sshd_config\n" + good + ": configuration OK\n");
  EXPECT_EQ(ok.Stderr(), "");
  std::string bad = dir.WriteFile("bad.toml", ConfigText({.port = 70000}));
  // Here -c comes before -t, the reverse of the run above, so the case also shows that the check
  // is recognised after the file name. The port 70000 lies above 65535, the last valid one, and
  // the message must repeat the number as written.
  AgentProcess refused({.args = {"-c", bad, "-t"}});
  EXPECT_EQ(refused.Wait(10s), 2);
  EXPECT_EQ(refused.Stdout(), "");
  EXPECT_EQ(refused.Stderr(), bad + ": [Grpc] port must be from 1 to 65535, got 70000\n");
  AgentProcess missing({.args = {"-t", "-c", dir.Join("none.toml")}});
  EXPECT_EQ(missing.Wait(10s), 2);
  EXPECT_THAT(missing.Stderr(), HasSubstr("no such file or directory"));
  EXPECT_THAT(missing.Stderr(), HasSubstr("name another with -c FILE"));
  // A control host that is not this machine's: -t says so.
  TempDir site;
  // With ip = "auto" the report address does not come from sshd_config, which this run does not
  // bind. What remains to be refused is the host set by the drop-in.
  std::string main =
      site.WriteFile("c.toml", ConfigText({.port = 8080, .reporter_extra = "ip = \"auto\"\n"}));
  // The drop-in lies in config.d beside c.toml and its host replaces the one in the main file. The
  // refusal must therefore name 50-host.toml; naming c.toml would send the operator to the wrong
  // file.
  site.WriteFile("config.d/50-host.toml", "[Grpc]\nhost = \"192.0.2.77\"\n");
  AgentProcess elsewhere({.args = {"-t", "-c", main}});
  EXPECT_EQ(elsewhere.Wait(10s), 2);
  EXPECT_THAT(
      elsewhere.Stderr(),
      HasSubstr("50-host.toml: [Grpc] host \"192.0.2.77\": this machine cannot listen there"));

  // A device or a FIFO as the log file: refused by -t and at start; the device stays as it was.
  std::string fifo = dir.Join("fifo");
  // A plain open of a FIFO for writing blocks until a reader comes, and none comes here. An agent
  // that simply opened its log file would hang and fail the bounded wait below.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& file : {std::string("/dev/null"), fifo}) {
    std::string cfg = dir.WriteFile("log.toml", ConfigText({.port = 8080, .log_file = file}));
    // The check and the real start are held to the same answer, so a file that -t refuses cannot
    // get through when the agent is started without it.
    for (bool check : {true, false}) {
      AgentProcess agent({.args = check ? std::vector<std::string>{"-t", "-c", cfg}
                                        : std::vector<std::string>{"-c", cfg}});
      EXPECT_EQ(agent.Wait(10s), 2) << file;
      EXPECT_EQ(agent.Stdout(), "") << file;
      // The expected text stops before the word for the kind of file, so one string serves for
      // both the device and the FIFO.
      EXPECT_THAT(agent.Stderr(), HasSubstr(cfg + ": [Log] file \"" + file + "\" is a "));
      EXPECT_THAT(agent.Stderr(), HasSubstr("write file = \"stdout\""));
    }
  }
  // Had the agent renamed or recreated its log at this path, a regular file would stand there now.
  // The test for a character device catches that, which matters most when the tests run with the
  // rights to do it.
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Site settings in config.d: -t says which files made the configuration, warns about names it
// does not know (status 0), refuses what cannot work naming the file that set it; the agent
// starts with the drop-ins in force and logs the same warnings and the files in its start entry.
TEST(ConfigCheck, DropInsWarningsAndTheReportAddress) {
  TempDir dir;
  dir.WriteFile("ssh/sshd_config", "# ListenAddress 0.0.0.0\n");
  const std::vector<std::pair<std::string, std::string>> ssh = {{dir.Join("ssh"), "/etc/ssh"}};
  // The same main file serves for the whole test while drop-ins are added to etc/config.d step by
  // step. 50-site.toml stays from its run on, 55 is removed after its own run, and 60 comes last
  // because it makes each later start fail.
  std::string main = dir.WriteFile("etc/config.toml", ConfigText({}));

  // The shipped file alone, on a host whose sshd has no ListenAddress: said, not refused.
  AgentProcess plain({.args = {"-t", "-c", main}, .binds = ssh});
  EXPECT_EQ(plain.Wait(10s), 0);
  EXPECT_EQ(plain.Stdout(),
            "report ip: ListenAddress of /etc/ssh/sshd_config\n" + main + ": configuration OK\n");
  EXPECT_EQ(plain.Stderr(),
            "report ip: /etc/ssh/sshd_config: ListenAddress not found; no report is sent until it "
            "is there, or set [Reporter] ip (an address, or \"auto\")\n");

  // The misspelt key stands on the third line of this file, after the section and ip, which is
  // where the ":3:" of the expected warning comes from. The ip given here also silences the
  // ListenAddress note of the run before.
  std::string site =
      dir.WriteFile("etc/config.d/50-site.toml", "[Reporter]\nip = \"192.0.2.7\"\nintervall = 5\n");
  AgentProcess check({.args = {"-t", "-c", main}, .binds = ssh});
  EXPECT_EQ(check.Wait(10s), 0);
  // The "read" lines come in the order the files are applied, the main file first. The run without
  // drop-ins printed none of them, so they appear here because a second file took part.
  EXPECT_EQ(check.Stdout(), "read " + main + "\nread " + site +
                                "\nreport ip: 192.0.2.7 ([Reporter] ip)\n" + main +
                                ": configuration OK\n");
  const std::string warning =
      site + ":3: [Reporter] intervall: unknown key; did you mean interval?";
  // The whole of standard error is compared, so the one unknown key gives one warning and nothing
  // else.
  EXPECT_EQ(check.Stderr(), warning + "\n");

  AgentProcess agent({.args = {"-c", main}, .binds = ssh});
  // The unknown key must not keep the agent from starting. The checks after this one read what it
  // logged, so they have no meaning unless it became ready.
  ASSERT_TRUE(WaitUntilReady(agent, 20s)) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15s), 0);
  EXPECT_THAT(agent.Stdout(), HasSubstr(R"("level":"warn")"));
  EXPECT_THAT(agent.Stdout(), HasSubstr(R"("msg":"configuration warning","warning":")" + warning));
  EXPECT_THAT(agent.Stdout(), HasSubstr(R"("config":[")" + main + R"(",")" + site + R"("],)"));
  // The literal has its own delimiter x because the text itself holds a parenthesis followed by a
  // quote, which would end a plain raw string too early.
  EXPECT_THAT(agent.Stdout(), HasSubstr(R"x("ip":"192.0.2.7 ([Reporter] ip)")x"));

  // A drop-in whose name holds a terminal's escape sequence is named harmlessly; "auto" without
  // a route to the report service is said (a host with no network at all).
  std::string odd = dir.WriteFile("etc/config.d/55-\x1b[31mred.toml",
                                  "[Reporter]\nip = \"auto\"\naddr = \"192.0.2.9:9090\"\n");
  AgentProcess offline({.args = {"-t", "-c", main}, .binds = ssh, .own_network = true});
  EXPECT_EQ(offline.Wait(10s), 0);
  // The file name holds the single escape byte, but the output must hold four printable characters
  // in its place: a backslash, x, 1 and b. The doubled backslash in this literal stands for that
  // one backslash.
  EXPECT_THAT(offline.Stdout(), HasSubstr("read " + dir.Join("etc/config.d/55-\\x1b[31mred.toml")));
  EXPECT_THAT(offline.Stderr(),
              HasSubstr("report ip: auto: no route to 192.0.2.9:9090: connect 192.0.2.9:9090: "
                        "network is unreachable; no report is sent until there is one, or set "
                        "[Reporter] ip to an address\n"));
  // The file has to go before the next runs, or its "auto" would stay in force for them too.
  std::filesystem::remove(odd);

  std::string bad =
      dir.WriteFile("etc/config.d/60-bad.toml", "[ScriptDownload]\nurl = \"ftp://x/\"\n");
  // The bad drop-in is refused in the same words and with the same status by -t and by a real
  // start, and the message names the drop-in rather than the main file.
  for (bool check_only : {true, false}) {
    AgentProcess refused({.args = check_only ? std::vector<std::string>{"-t", "-c", main}
                                             : std::vector<std::string>{"-c", main},
                          .binds = ssh});
    EXPECT_EQ(refused.Wait(10s), 2);
    EXPECT_THAT(refused.Stderr(),
                HasSubstr(bad + ": [ScriptDownload] url must begin with http:// or https://, "
                                "got \"ftp://x/\"\n"));
  }
}

// A port held by a listening socket of this test: what another program on the port looks like.
class HeldPort {
 public:
  // SOCK_CLOEXEC keeps the descriptor out of the agent processes the test executes. The port is
  // thus held by this process alone, and its life is that of this object.
  HeldPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port in the zeroed address is 0, which asks the kernel for a free one. No fixed number
    // has to be free on the machine, and tests that run side by side do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    // The address is read back because only the kernel knows which port it chose. Before this call
    // the structure still says 0.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Each slip an operator makes is answered with the key, the file that set it and what to do;
// what the agent takes anyway is a warning of -t (status 0), what it cannot run with ends the
// start (status 2) with nothing half started.
TEST(ConfigCheck, EachMistakeNamesItsKeyFileAndRemedy) {
  TempDir dir;
  // It is declared ahead of the cases and lives to the end of the test, so the port stays taken
  // while the agent runs of the first two cases try to bind it.
  HeldPort held;
  // The number is known only at run time, so the configuration and the expected messages of the
  // two "port taken" cases are both built from this string.
  const std::string taken = std::to_string(held.port());
  // One row is one run of the agent. A row that starts it without -t expects the start itself to
  // fail; the others stop at the check.
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "CFG" stands for the file below
    std::string text;               // the configuration
    // The name and text of each further file, the name relative to the directory of the main file.
    // "config.d/..." therefore lands in the drop-in directory, while "conf.d/..." makes a
    // directory beside it that is not read.
    std::vector<std::pair<std::string, std::string>> drop_ins;
    // The exit status: 0 where the agent takes the setting and only warns, 2 where it refuses it.
    int status;
    std::vector<std::string> err;  // each in standard error ("CFG" for the file)
  } cases[] = {
      {"control port taken",
       {"-c", "CFG"},
       ConfigText({.port = held.port()}),
       {},
       2,
       {"listen tcp 127.0.0.1:" + taken + ": bind: address already in use\n",
        "CFG: [Grpc] port " + taken +
            ": another program listens there (is another brantix "
            "running? see `ss -ltnp`)"}},
      {"metrics port taken",
       {"-c", "CFG"},
       ConfigText({.tail = "[Metrics]\naddr = \"127.0.0.1:" + taken + "\"\n"}),
       {},
       2,
       {"listen tcp 127.0.0.1:" + taken + ": bind: address already in use\n",
        "CFG: [Metrics] addr \"127.0.0.1:" + taken + "\": another program listens there"}},
      {"host as a URL",
       {"-t", "-c", "CFG"},
       std::regex_replace(ConfigText({}), std::regex("host = \"127.0.0.1\""),
                          "host = \"http://0.0.0.0:8080\""),
       {},
       2,
       {"CFG: [Grpc] host must be an address or a name, got \"http://0.0.0.0:8080\": a URL; "
        "write the host alone, as \"0.0.0.0\", and the port in [Grpc] port\n"}},
      {"an unquoted address",
       {"-t", "-c", "CFG"},
       std::regex_replace(ConfigText({}), std::regex("addr = \"127.0.0.1:1\""),
                          "addr = 127.0.0.1:9090"),
       {},
       2,
       {"(text values need quotes: \"127.0.0.1:9090\")\n"}},
      {"a URL without its slash",
       {"-t", "-c", "CFG"},
       ConfigText({.url = "http://h:1/scripts"}),
       {},
       0,
       {"CFG: [ScriptDownload] url \"http://h:1/scripts\" does not end with \"/\": the script "
        "name is put right after it (\"http://h:1/scriptscreate.sh\")"}},
      {"an unknown level",
       {"-t", "-c", "CFG"},
       ConfigText({.level = "DEBUG"}),
       {},
       0,
       {"CFG: [Log] level \"DEBUG\" is not debug, info, warn, error or panic (lower case): the "
        "agent logs at info\n"}},
      {"drop-ins that are not read",
       {"-t", "-c", "CFG"},
       ConfigText({}),
       {{"config.d/50-site.conf", "[Reporter]\n"}, {"conf.d/50-site.toml", "[Reporter]\n"}},
       0,
       {"config.d/50-site.conf: not read: only *.toml files are\n",
        "conf.d: not read: drop-in files go in "}},
      {"signers that are not there",
       {"-t", "-c", "CFG"},
       ConfigText({.download_extra = "allowed_signers = \"/nonexistent/signers\"\n"}),
       {},
       2,
       {"CFG: [ScriptDownload] allowed_signers: open /nonexistent/signers: no such file"}},
      {"signers without a key for scripts",
       {"-t", "-c", "CFG"},
       ConfigText({.download_extra =
                       "allowed_signers = \"" + dir.WriteFile("signers", "# none\n") + "\"\n"}),
       {},
       2,
       {"no key may sign for the namespace \"brantix-script\""}},
      {"signatures without signers",
       {"-t", "-c", "CFG"},
       ConfigText({.download_extra = "signatures = \"optional\"\n"}),
       {},
       2,
       {"CFG: [ScriptDownload] signatures needs allowed_signers"}},
      {"a file after the options",
       {"-t", "CFG"},
       ConfigText({}),
       {},
       2,
       {"ignored argument(s): CFG (options come first; another configuration file is named "
        "with -c FILE)\n"}},
  };
  for (const Case& c : cases) {
    // Each case gets a directory of its own, so the drop-ins one case writes are not found by the
    // next.
    TempDir site;
    std::string cfg = site.WriteFile("c.toml", c.text);
    for (const auto& [name, text] : c.drop_ins) site.WriteFile(name, text);
    std::vector<std::string> args;
    // An argument is replaced only when it is "CFG" as a whole. In the expected messages below the
    // mark is replaced wherever it stands, since there it is followed by a colon or other text.
    for (const std::string& a : c.args) args.push_back(a == "CFG" ? cfg : a);
    AgentProcess agent({.args = args});
    EXPECT_EQ(agent.Wait(10s), c.status) << c.name << "\n" << agent.Stderr();
    // The string is taken by value because the mark in it is rewritten, while the cases themselves
    // are const.
    for (std::string want : c.err) {
      want = std::regex_replace(want, std::regex("CFG"), cfg);
      EXPECT_THAT(agent.Stderr(), HasSubstr(want)) << c.name;
    }
    // A refused start leaves no entry of a component that had started.
    EXPECT_THAT(agent.Stdout(), Not(HasSubstr("could not report"))) << c.name;
  }
}

// An operator drains the host for maintenance: new VMs are refused before anything is fetched,
// everything else goes on, health says the host is alive but not placeable, and the drain
// outlives a restart until it is turned off.
TEST(Drain, RefusesNewVmsKeepsTheRestAndOutlivesARestart) {
  TempDir dir;
  // The server counts the requests for each path. That count is how the test tells a call refused
  // before the download from one refused after it.
  HttpServer http;
  const std::string script = "#!/bin/sh\necho created\n";
  http.Set("/s/c.sh", {.body = script});
  std::filesystem::create_directories(dir.Join("scratch"));
  // This virsh only prints its arguments, so the answer to a power operation shows the exact
  // command the agent ran.
  std::string virsh = dir.WriteFile("virsh", "#!/bin/sh\necho \"virsh $*\"\n", 0755);
  // The state directory lies under the test's own directory and not in the agent's process, so the
  // second agent, started with the same file, finds what the first one left there.
  std::string cfg = dir.WriteFile(
      "c.toml", ConfigText({.url = http.Base() + "/s/",
                            .tail = "[Agent]\nstate_dir = \"" + dir.Join("state") + "\"\n"}));
  // Both agents of the test come from here with the same configuration, binds and scratch
  // directory. What differs between them is only what the first wrote to its state directory.
  auto start = [&] {
    auto agent = std::make_unique<AgentProcess>(AgentProcess::Options{
        .args = {"-c", cfg}, .binds = {{virsh, "/usr/bin/virsh"}}, .scratch = dir.Join("scratch")});
    return agent;
  };
  // The address option is put in front of the subcommand, and the two output streams are joined,
  // standard output first, so a failing call shows its error text in the test's message.
  auto ctl = [](int port, std::vector<std::string> args) {
    args.insert(args.begin(), {"--addr", "127.0.0.1:" + std::to_string(port)});
    AgentProcess p({.args = args, .program = AgentProcess::CtlBinary()});
    int status = p.Wait(60s);
    return std::make_pair(status, p.Stdout() + p.Stderr());
  };
  // The same request is sent while the host drains and after the drain has ended. Its checksum
  // matches the served script both times, so the drain is what makes the difference between
  // refusal and success.
  auto create = [](::control::VMCreationService::Stub& stub, const std::string& md5) {
    grpc::ClientContext c;
    ::control::CreateVMRequest req;
    req.set_script_name("c.sh");
    req.set_script_md5(md5);
    req.set_uuid("u1");
    ::control::CreateVMResponse resp;
    return stub.CreateVM(&c, req, &resp);
  };
  // A failed call gives UNKNOWN, which equals neither of the statuses the test expects. A broken
  // connection can therefore not pass for NOT_SERVING.
  auto health = [](const std::shared_ptr<grpc::Channel>& channel, const std::string& service) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 5s);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    HealthCheckResponse resp;
    auto stub = grpc::health::v1::Health::NewStub(channel);
    return stub->Check(&c, req, &resp).ok() ? resp.status() : HealthCheckResponse::UNKNOWN;
  };

  auto agent = start();
  int port = WaitUntilReady(*agent, 20s);
  ASSERT_GT(port, 0) << agent->Stderr();
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  // The host is placeable before the drain, so the NOT_SERVING seen later is the work of the drain
  // command.
  EXPECT_EQ(health(channel, "brantix.placement"), HealthCheckResponse::SERVING);
  auto [on_status, on_out] = ctl(port, {"drain", "on", "--reason", "kernel update"});
  EXPECT_EQ(on_status, 0) << on_out;
  EXPECT_THAT(on_out, HasSubstr("(operator): kernel update"));
  // The drain must be on disk by the time the command has returned; the restart further down
  // depends on it.
  EXPECT_TRUE(std::filesystem::exists(dir.Join("state/drain")));

  auto stub = ::control::VMCreationService::NewStub(channel);
  grpc::Status refused = create(*stub, Md5Hex(script));
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // The caller gets the operator's reason word for word, so a scheduler's log tells why the host
  // turned the VM away.
  EXPECT_EQ(refused.error_message(), "host is draining: kernel update");
  {
    grpc::ClientContext c;
    ::control::ReCreateVMRequest req;
    req.set_script_name("c.sh");
    req.set_script_md5(Md5Hex(script));
    ::control::ReCreateVMResponse resp;
    EXPECT_EQ(stub->ReCreateVM(&c, req, &resp).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  }
  // Two requests were refused by now, a create and a re-create, and neither may have reached the
  // download server.
  EXPECT_EQ(http.Hits("/s/c.sh"), 0);
  {
    grpc::ClientContext c;
    ::control::OperationVMRequest req;
    req.set_uuid("u1");
    req.set_action("start_vm");
    ::control::OperationVMResponse resp;
    // An operation on an existing VM goes through during the drain. "start_vm" for u1 becomes
    // "virsh start u1", which the substitute program echoes back.
    ASSERT_TRUE(stub->OperationVM(&c, req, &resp).ok());
    EXPECT_EQ(resp.message(), "virsh start u1\n");
  }
  // The two answers must differ: the placement service takes the host out of planning, while the
  // empty name asks for the agent as a whole, which is still in order.
  EXPECT_EQ(health(channel, "brantix.placement"), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(health(channel, ""), HealthCheckResponse::SERVING);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);

  // After a restart it still drains; turned off, CreateVM runs again.
  agent = start();
  // The port is read anew and the channel made anew, as the second process may be listening on a
  // port other than the first one's.
  port = WaitUntilReady(*agent, 20s);
  ASSERT_GT(port, 0) << agent->Stderr();
  channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  // No drain command has been given to this process yet, so NOT_SERVING can come only from the
  // state kept on disk.
  EXPECT_EQ(health(channel, "brantix.placement"), HealthCheckResponse::NOT_SERVING);
  auto [status_status, status_out] = ctl(port, {"status"});
  EXPECT_THAT(status_out, HasSubstr("placement: NOT_SERVING: host is draining: kernel update"));
  auto [off_status, off_out] = ctl(port, {"drain", "off"});
  EXPECT_EQ(off_status, 0) << off_out;
  EXPECT_EQ(off_out, "not draining\n");
  EXPECT_EQ(health(channel, "brantix.placement"), HealthCheckResponse::SERVING);
  // The old stub still holds the channel to the process that has ended, so a new one is made
  // before CreateVM is called again.
  stub = ::control::VMCreationService::NewStub(channel);
  EXPECT_TRUE(create(*stub, Md5Hex(script)).ok());
  // Exactly one download for the whole test: the two refused calls added none, and the accepted
  // one fetched the script once.
  EXPECT_EQ(http.Hits("/s/c.sh"), 1);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);
}

// brantixctl events prints what happens, one JSON line each, until the agent stops: here a
// drain and a reload, after the resync every new watcher gets first.
TEST(Events, BrantixctlPrintsOneLinePerEvent) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("scratch"));
  // The log goes to a file of its own, and the state directory lies in the test's fresh directory,
  // so no drain from elsewhere can be in force when the agent starts.
  std::string cfg = dir.WriteFile(
      "c.toml", ConfigText({.log_file = dir.Join("agent.log"),
                            .tail = "[Agent]\nstate_dir = \"" + dir.Join("state") + "\"\n"}));
  AgentProcess agent({.args = {"-c", cfg}, .scratch = dir.Join("scratch")});
  int port = WaitUntilReady(agent, 20s);
  ASSERT_GT(port, 0) << agent.Stderr();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  AgentProcess events({.args = {"--addr", addr, "events"}, .program = AgentProcess::CtlBinary()});
  // The resync line shows that the watcher is connected. Were the drain sent earlier, it could
  // happen before the watcher was there and its line might never come.
  ASSERT_TRUE(events.WaitForStdout("\"kind\":\"resync\"", 20s)) << events.Stderr();
  AgentProcess drain({.args = {"--addr", addr, "drain", "on", "--reason", "disk swap"},
                      .program = AgentProcess::CtlBinary()});
  EXPECT_EQ(drain.Wait(60s), 0) << drain.Stderr();
  // Each step waits for the line of the one before. This fixes the order of the lines, drain and
  // then reload, which the checks by index below rely on.
  ASSERT_TRUE(events.WaitForStdout("\"kind\":\"drain\"", 20s));
  agent.Signal(SIGHUP);
  ASSERT_TRUE(events.WaitForStdout("\"kind\":\"reload\"", 20s));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
  // The watcher was given no signal. It ends because the agent stopped, and such an end counts as
  // success.
  EXPECT_EQ(events.Wait(20s), 0) << events.Stderr();
  std::vector<std::string> lines = absl::StrSplit(events.Stdout(), '\n', absl::SkipEmpty());
  // Exactly three lines: the resync, the drain and the reload. The stop of the agent adds no line,
  // and the checks below may index the vector safely because this one ends the test on another
  // size.
  ASSERT_EQ(lines.size(), 3u) << events.Stdout();
  EXPECT_THAT(lines[0], HasSubstr("\"kind\":\"resync\""));
  // The numbering of events starts at 1 with the first one after the resync, so the reload that
  // follows has 2.
  EXPECT_THAT(lines[1], HasSubstr("\"seq\":\"1\""));
  EXPECT_THAT(lines[1], HasSubstr("\"state\":\"on\",\"reason\":\"disk swap\""));
  EXPECT_THAT(lines[1], HasSubstr("\"detail\":\"operator\""));
  EXPECT_THAT(lines[2], HasSubstr("\"seq\":\"2\""));
  // The file was not edited before the SIGHUP. The reload is still reported as taken, with a note
  // that it made no difference.
  EXPECT_THAT(lines[2], HasSubstr("\"code\":\"taken\",\"detail\":\"nothing changed\""));
}

// Health checks drain the host by themselves while one says it is unwell, and end that drain
// when all pass again; an operator's drain outlives passing checks; a check that cannot tell
// changes nothing and is said once.
TEST(Drain, HealthChecksDrainAndUndrainByThemselves) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("scratch"));
  // The existence of this file is the switch for the disk check: the test creates it to make the
  // host unwell and removes it to make it well again.
  const std::string flag = dir.Join("disk-failing");
  // The exit status of a check is its verdict. 0 means well, 1 means unwell with the printed line
  // as the reason, and 2 here stands for a check that cannot tell.
  dir.WriteFile("checks/10-ok", "#!/bin/sh\nexit 0\n", 0755);
  // The final "exit 0" is needed. Without the flag the bracket test fails and the braces are
  // skipped; if the script ended there, its status would be the 1 of that test and the disk would
  // look unwell.
  dir.WriteFile("checks/20-disk",
                "#!/bin/sh\n[ -e " + flag +
                    " ] && { echo 'disk sdb: 12 reallocated sectors'; exit 1; }\n"
                    "exit 0\n",
                0755);
  dir.WriteFile("checks/30-cannot-tell", "#!/bin/sh\nexit 2\n", 0755);
  dir.WriteFile("checks/README", "not run: not executable\n");
  std::string cfg =
      dir.WriteFile("c.toml", ConfigText({.log_file = dir.Join("agent.log"),
                                          .tail = "[Agent]\nstate_dir = \"" + dir.Join("state") +
                                                  "\"\n[Health]\nchecks = \"" + dir.Join("checks") +
                                                  "\"\ncheck_seconds = 1\n"}));
  AgentProcess agent({.args = {"-c", cfg}, .scratch = dir.Join("scratch")});
  int port = WaitUntilReady(agent, 20s);
  ASSERT_GT(port, 0) << agent.Stderr();
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  // It asks anew at each call, so it can be polled. A failed call gives UNKNOWN and so matches
  // neither status the test waits for.
  auto placement = [&] {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 5s);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service("brantix.placement");
    HealthCheckResponse resp;
    auto stub = grpc::health::v1::Health::NewStub(channel);
    return stub->Check(&c, req, &resp).ok() ? resp.status() : HealthCheckResponse::UNKNOWN;
  };
  // Within a few rounds of the checks (each second), bounded.
  auto becomes = [&](HealthCheckResponse::ServingStatus want) {
    // The sleep stands in the step of the loop, so the first look comes at once and the wait ends
    // as soon as the status is the wanted one. False means that the time ran out.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (placement() == want) return true;
    }
    return false;
  };
  auto status = [&] {
    AgentProcess p({.args = {"--addr", "127.0.0.1:" + std::to_string(port), "status"},
                    .program = AgentProcess::CtlBinary()});
    p.Wait(60s);
    return p.Stdout();
  };
  // The exit status is checked here for each drain command, so the callers need only look at the
  // text it prints.
  auto drain = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--addr", "127.0.0.1:" + std::to_string(port), "drain"});
    AgentProcess p({.args = args, .program = AgentProcess::CtlBinary()});
    EXPECT_EQ(p.Wait(60s), 0) << p.Stderr();
    return p.Stdout();
  };

  // No check says the host is unwell yet, so it starts out placeable.
  EXPECT_EQ(placement(), HealthCheckResponse::SERVING);
  dir.WriteFile("disk-failing", "");
  ASSERT_TRUE(becomes(HealthCheckResponse::NOT_SERVING));
  // The line printed by the failing check becomes the reason of the drain, so the operator reads
  // which disk it is without opening a log.
  EXPECT_THAT(status(), HasSubstr("placement: NOT_SERVING: host is draining: disk sdb: 12 "
                                  "reallocated sectors"));
  // The operator's drain is shown first, and outlives the checks passing again.
  EXPECT_THAT(drain({"on", "--reason", "firmware"}), HasSubstr("(operator): firmware"));
  std::filesystem::remove(flag);
  // The health drain ends (the next rounds), the operator's stays.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until &&
       ReadFile(dir.Join("agent.log")).find("health drain off") == std::string::npos;
       std::this_thread::sleep_for(50ms)) {
  }
  // The loop above ends either on the log entry or on its time limit; this check tells the two
  // apart.
  EXPECT_THAT(ReadFile(dir.Join("agent.log")), HasSubstr("health drain off"));
  // The status alone could not show that the health drain ended, since it is NOT_SERVING under
  // either drain. That is why the log entry is awaited first; what still holds the host is then
  // the operator's drain.
  EXPECT_EQ(placement(), HealthCheckResponse::NOT_SERVING);
  // "not draining" means that no other drain was left once the operator's was taken away.
  EXPECT_EQ(drain({"off"}), "not draining\n");
  EXPECT_EQ(placement(), HealthCheckResponse::SERVING);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
  // The log is read after the agent has exited, so no later round of the checks can add an entry
  // while it is searched.
  const std::string log = ReadFile(dir.Join("agent.log"));
  // The second search starts one character past the first hit and must find nothing, although the
  // check that exits with 2 was due every second.
  size_t told = log.find("a health check could not tell");
  ASSERT_NE(told, std::string::npos);
  EXPECT_EQ(log.find("a health check could not tell", told + 1), std::string::npos)
      << "said once, not at every round";
}

// What a scheduler plans with: the image pool's room (a small file system the checks fill, which
// drains the host below its bound), the huge pages of each node as sysfs has them, the
// processor's identity, and libvirt's daemon: unwell after two failed answers in a row, well at
// the next.
TEST(HostFacts, PoolHugePagesProcessorAndLibvirt) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("scratch"));
  // It writes the two counters in the layout the kernel uses under /sys/devices/system/node, where
  // each page size of each node has a directory of its own.
  auto pages = [&](const std::string& at, int total, int free) {
    dir.WriteFile("nodes/" + at + "/nr_hugepages", std::to_string(total) + "\n");
    dir.WriteFile("nodes/" + at + "/free_hugepages", std::to_string(free) + "\n");
  };
  pages("node0/hugepages/hugepages-2048kB", 1024, 1000);
  pages("node0/hugepages/hugepages-1048576kB", 4, 2);
  pages("node1/hugepages/hugepages-2048kB", 512, 0);
  // A node's directory holds more than huge pages. This file must not add an entry: the test
  // expects three, one for each pair of counters written above.
  dir.WriteFile("nodes/node1/cpulist", "1\n");
  // While this file exists, "virsh version" fails. The test creates and removes it to stop and
  // revive the daemon as the agent sees it.
  const std::string broken = dir.Join("libvirt-broken");
  // Only the version command is made to fail, and only while the switch file exists. The message
  // goes to standard error, from where it must reach the status.
  std::string virsh =
      dir.WriteFile("virsh",
                    "#!/bin/sh\n[ \"$1\" = version ] && [ -e " + broken +
                        " ] && { echo 'error: failed to connect to the hypervisor' >&2; exit 1; }\n"
                        "echo 'Compiled against library: libvirt 9.0.0'\n",
                    0755);
  // The check fills 3 MiB of the 4 MiB pool.
  dir.WriteFile("checks/10-fill", "#!/bin/sh\nhead -c 3145728 /dev/zero > /opt/data/filler\n",
                0755);
  // Passes and checks both run every second to keep the waits short. The bound of 60 percent lies
  // between the empty pool and the filled one, so the filler is what drains the host.
  std::string cfg = dir.WriteFile(
      "c.toml", ConfigText({.interval = 1,
                            .log_file = dir.Join("agent.log"),
                            .tail = "[Health]\nchecks = \"" + dir.Join("checks") +
                                    "\"\ncheck_seconds = 1\nmin_free_pool_percent = 60\n"
                                    "check_libvirt = true\n"}));
  // The pool is a file system of 4 << 20 bytes, 4 MiB. With 3145728 bytes of filler 1 MiB stays
  // free, which is 25 percent and below the bound of 60.
  AgentProcess agent(
      {.args = {"-c", cfg},
       .binds = {{dir.Join("nodes"), "/sys/devices/system/node"}, {virsh, "/usr/bin/virsh"}},
       .scratch = dir.Join("scratch"),
       .small = {{"/opt/data", 4 << 20}}});
  int port = WaitUntilReady(agent, 20s);
  ASSERT_GT(port, 0) << agent.Stderr();
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = brantix::v1::Agent::NewStub(channel);
  auto status = [&] {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 5s);
    brantix::v1::StatusResponse s;
    EXPECT_TRUE(stub->Status(&c, {}, &s).ok());
    return s;
  };
  auto health = [&](const std::string& service) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 5s);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    HealthCheckResponse resp;
    auto h = grpc::health::v1::Health::NewStub(channel);
    return h->Check(&c, req, &resp).ok() ? resp.status() : HealthCheckResponse::UNKNOWN;
  };
  // Within a few rounds (passes and checks each second), bounded.
  auto eventually = [](const std::function<bool()>& f) {
    // The bound is on the polling as a whole. The condition is tried at once and then after each
    // pause, so a fast agent costs the test little time.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (f()) return true;
    }
    return false;
  };
  brantix::v1::StatusResponse s;
  // The facts come from different rounds, so all of them are awaited together. The lambda stores
  // each answer in s, and the checks below look at the very answer that met the condition rather
  // than at a newer one.
  ASSERT_TRUE(eventually([&] {
    s = status();
    return s.host().pool().free_bytes() > 0 && s.host().pool().free_bytes() < (2 << 20) &&
           s.drain().on() && s.host().has_libvirt();
  })) << s.DebugString();
  EXPECT_EQ(s.host().pool().path(), "/opt/data");
  EXPECT_EQ(s.host().pool().total_bytes(), 4u << 20);
  // The file system needs some room for itself, so the free bytes are not exactly 1 MiB. The
  // tolerance is a hundredth of the pool, 41943 bytes.
  EXPECT_NEAR(static_cast<double>(s.host().pool().free_bytes()), 1 << 20, (4 << 20) / 100);
  EXPECT_EQ(s.drain().source(), "health");
  EXPECT_EQ(s.drain().reason(), "image pool 25 % free");
  EXPECT_EQ(health("brantix.placement"), HealthCheckResponse::NOT_SERVING);
  // Later lines read the entries 0 to 2, so the test must stop here when there are fewer.
  ASSERT_EQ(s.host().huge_pages_size(), 3);
  auto page = [&](int i) {
    const auto& p = s.host().huge_pages(i);
    return absl::StrCat(p.node(), " ", p.size_kib(), " ", p.total(), " ", p.free());
  };
  // The expected order is by node and then by size as a number. By directory name
  // "hugepages-1048576kB" would come before "hugepages-2048kB".
  EXPECT_EQ(page(0), "0 2048 1024 1000");
  EXPECT_EQ(page(1), "0 1048576 4 2");
  EXPECT_EQ(page(2), "1 2048 512 0");
  std::string model;
  std::vector<std::string> flags;
  // The processor is whatever the tests run on, so the expected values are read here from
  // /proc/cpuinfo instead of being written down.
  ASSERT_TRUE(reporter::ReadCpuIdentity("/proc/cpuinfo", &model, &flags).ok());
  EXPECT_EQ(s.host().cpu_model(), model);
  EXPECT_EQ(s.host().cpu_flags_size(), static_cast<int>(flags.size()));
  EXPECT_TRUE(s.host().libvirt().answered()) << s.host().libvirt().error();
  EXPECT_EQ(health("brantix.libvirt"), HealthCheckResponse::SERVING);

  // libvirt stops answering: unwell after the second failure, well at the next answer.
  dir.WriteFile("libvirt-broken", "");
  // One failure is not enough to turn the health, so this wait spans several rounds; the status is
  // read only after it.
  ASSERT_TRUE(
      eventually([&] { return health("brantix.libvirt") == HealthCheckResponse::NOT_SERVING; }));
  s = status();
  EXPECT_FALSE(s.host().libvirt().answered());
  EXPECT_THAT(s.host().libvirt().error(), HasSubstr("failed to connect to the hypervisor"));
  std::string reason;
  // If no component is named libvirt, the reason stays empty and the check below fails, so a
  // missing entry does not go unnoticed.
  for (const auto& c : s.components()) {
    if (c.name() == "libvirt") reason = c.health() + ": " + c.reason();
  }
  EXPECT_THAT(reason, HasSubstr("NOT_SERVING: libvirt does not answer: "));
  std::filesystem::remove(broken);
  EXPECT_TRUE(
      eventually([&] { return health("brantix.libvirt") == HealthCheckResponse::SERVING; }));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
  // Both turns must be in the log, the failure and the recovery, as they are what an operator can
  // look up afterwards.
  const std::string log = ReadFile(dir.Join("agent.log"));
  EXPECT_THAT(log, HasSubstr("libvirt's daemon does not answer"));
  EXPECT_THAT(log, HasSubstr("libvirt's daemon answers again"));
}

// What a guest says of its interfaces: its guest agent first, the neighbour table when the guest
// agent does not answer, an error when neither does, DEADLINE_EXCEEDED for a virsh that hangs;
// brantixctl guest prints it.
TEST(GuestInfo, FromTheGuestAgentOrTheNeighbourTable) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("scratch"));
  // Each run of the substitute virsh adds its arguments as a line here. The file is compared at
  // the end to show which source was asked, for which VM and in which order.
  const std::string runs = dir.Join("runs");
  // The agent calls "domifaddr VM --source KIND", so $2 is the VM and $4 the source. The first
  // match wins: "vm-arp agent" falls to the second pattern and fails, "vm-arp arp" prints a table,
  // and "vm-none arp" reaches the last one. The exec lets sleep take the shell's place, so a kill
  // hits the sleeping process itself.
  std::string virsh =
      dir.WriteFile("virsh",
                    "#!/bin/sh\necho \"$*\" >> " + runs +
                        "\n"
                        "case \"$2 $4\" in\n"
                        "  'vm-agent agent') printf ' Name MAC address Protocol Address\\n-----\\n"
                        " eth0 52:54:00:aa:bb:cc ipv4 192.0.2.5/24\\n - - ipv6 fe80::1/64\\n' ;;\n"
                        "  *' agent') echo 'error: Guest agent is not responding' >&2; exit 1 ;;\n"
                        "  'vm-arp arp') printf ' Name MAC address Protocol Address\\n-----\\n"
                        " vnet3 52:54:00:aa:bb:dd ipv4 192.0.2.9/0\\n' ;;\n"
                        "  'vm-odd arp') echo 'something else' ;;\n"
                        "  'vm-hang arp') exec sleep 60 ;;\n"
                        "  *) echo \"error: failed to get domain '$2'\" >&2; exit 1 ;;\n"
                        "esac\n",
                    0755);
  std::string cfg = dir.WriteFile("c.toml", ConfigText({.log_file = dir.Join("agent.log")}));
  AgentProcess agent(
      {.args = {"-c", cfg}, .binds = {{virsh, "/usr/bin/virsh"}}, .scratch = dir.Join("scratch")});
  int port = WaitUntilReady(agent, 20s);
  ASSERT_GT(port, 0) << agent.Stderr();
  auto stub = brantix::v1::Agent::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  // The caller's limit of 30 s is well above the 5 s named in the expected message, so a
  // DEADLINE_EXCEEDED seen below is the agent's own answer and not the client giving up.
  auto ask = [&](const std::string& vm, brantix::v1::GuestInfo* out) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 30s);
    brantix::v1::GuestInfoRequest req;
    req.set_uuid(vm);
    return stub->GuestInfo(&c, req, out);
  };
  auto ctl = [&](const std::string& vm) {
    AgentProcess p({.args = {"--addr", "127.0.0.1:" + std::to_string(port), "guest", vm},
                    .program = AgentProcess::CtlBinary()});
    int status = p.Wait(60s);
    return std::make_pair(status, p.Stdout() + p.Stderr());
  };

  // The table has two rows for one interface, the second with dashes in place of name and MAC
  // address. They are joined to one line with both addresses.
  EXPECT_EQ(ctl("vm-agent"),
            std::make_pair(0, std::string("source: agent\neth0 52:54:00:aa:bb:cc 192.0.2.5/24 "
                                          "fe80::1/64\n")));
  EXPECT_EQ(ctl("vm-arp"),
            std::make_pair(0, std::string("source: arp\nvnet3 52:54:00:aa:bb:dd 192.0.2.9/0\n")));
  brantix::v1::GuestInfo info;
  // That neither source gave anything usable is not a failed call. The status is OK, the list is
  // empty and the error field holds what each source said.
  ASSERT_TRUE(ask("vm-odd", &info).ok());
  EXPECT_EQ(info.source(), "arp");
  EXPECT_EQ(info.interfaces_size(), 0);
  EXPECT_EQ(info.error(),
            "guest agent: exit status 1: error: Guest agent is not responding; arp: unexpected "
            "line 1 of virsh domifaddr: something else");
  // With brantixctl the same situation ends with status 1, so a script can tell it from an answer.
  auto [status, out] = ctl("vm-none");
  EXPECT_EQ(status, 1);
  EXPECT_THAT(out, HasSubstr("error: guest agent: exit status 1: error: Guest agent is not "
                             "responding; arp: exit status 1: error: failed to get domain "
                             "'vm-none'"));
  grpc::Status hung = ask("vm-hang", &info);
  EXPECT_EQ(hung.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(hung.error_message(), "virsh domifaddr did not answer within 5 s");
  // A name that begins with a dash would be read by virsh as an option. It is refused before virsh
  // is run, which is why the list below has no line for it.
  EXPECT_EQ(ask("--help", &info).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // Each VM's guest agent once: after it failed, it rests.
  EXPECT_EQ(ReadFile(runs),
            "domifaddr vm-agent --source agent\n"
            "domifaddr vm-arp --source agent\ndomifaddr vm-arp --source arp\n"
            "domifaddr vm-odd --source agent\ndomifaddr vm-odd --source arp\n"
            "domifaddr vm-none --source agent\ndomifaddr vm-none --source arp\n"
            "domifaddr vm-hang --source agent\ndomifaddr vm-hang --source arp\n");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
}

// The messages on `socket` until one holds `needle` (included); empty when none came in `limit`.
std::vector<std::string> Until(NotifySocket& socket, const std::string& needle,
                               std::chrono::milliseconds limit) {
  std::vector<std::string> got;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // The wait is cut into slices of 50 ms, so the limit is looked at again while nothing comes.
    // An empty string means that the slice passed without a message.
    std::string m = socket.Next(50ms);
    if (m.empty()) continue;
    got.push_back(m);
    if (m.find(needle) != std::string::npos) return got;
  }
  // Messages that came without the needle are dropped here, so callers can take an empty result as
  // "it did not come". They have been read from the socket and a later call does not see them
  // again.
  return {};
}

// Starts a complete agent for each test, with a report service, a virsh and a notify socket that
// belong to the test. The constructor returns once the control port and the metrics port are known
// and a channel is open. Fatal assertions cannot be used in a constructor, so a failed start is
// recorded and the test body still runs.
class Operability : public ::testing::Test {
 protected:
  Operability() {
    for (const char* d : {"qemu", "run", "ssh", "data", "scratch"})
      std::filesystem::create_directories(dir_.Join(d));
    dir_.WriteFile("ssh/sshd_config", "ListenAddress 192.0.2.10\n");
    // "start" answers; "reset" marks that it runs and waits to be killed.
    std::string virsh =
        dir_.WriteFile("virsh",
                       "#!/bin/sh\n[ \"$1\" = reset ] && { touch " + dir_.Join("reset.runs") +
                           "; exec sleep 60; }\n"
                           "echo ok\n",
                       0755);
    // The socket must exist before the agent starts, since a message sent to a path where nobody
    // listens would be lost, and READY=1 comes early.
    notify_ = std::make_unique<NotifySocket>(dir_.Join("notify"));
    // The agent finds the socket and the watchdog interval in the environment it inherits, as a
    // service started by systemd does. Both must be set before the process is created.
    setenv("NOTIFY_SOCKET", dir_.Join("notify").c_str(), 1);
    // The value is in microseconds, so the agent has to send its pings within 2 s of each other.
    setenv("WATCHDOG_USEC", "2000000", 1);
    std::string cfg = dir_.WriteFile("c.toml", ConfigText({.report_addr = sink_.Address(),
                                                           .interval = 1,
                                                           .log_file = dir_.Join("agent.log")}) +
                                                   "\n[Metrics]\naddr = \"127.0.0.1:0\"\n");
    agent_ = std::make_unique<AgentProcess>(
        AgentProcess::Options{.args = {"-c", cfg},
                              .binds = {{dir_.Join("qemu"), "/etc/libvirt/qemu"},
                                        {dir_.Join("run"), "/var/run/libvirt/qemu"},
                                        {dir_.Join("ssh"), "/etc/ssh"},
                                        {virsh, "/usr/bin/virsh"}},
                              .scratch = dir_.Join("scratch")});
    // Both variables are removed as soon as the agent has its copy, so processes and tests that
    // follow do not inherit them.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    port_ = WaitUntilReady(*agent_, 20s);
    EXPECT_GT(port_, 0) << agent_->Stderr();
    // Both ports as bound: the control port's line, the metrics address of the start's entry.
    std::string log;
    // The loop looks up to 1000 times with 10 ms between, so about 10 s at most, and does not
    // sleep before the first look. The metrics port was asked for as 0, so the real number is
    // found only in this entry.
    for (int i = 0; i < 1000 && log.find(R"("msg":"started")") == std::string::npos; ++i) {
      if (i > 0) std::this_thread::sleep_for(10ms);
      log = ReadFile(dir_.Join("agent.log"));
    }
    metrics_port_ = MetricsPort(log);
    EXPECT_GT(metrics_port_, 0) << log;
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
    health_ = grpc::health::v1::Health::NewStub(channel_);
  }

  // An empty name asks for the agent as a whole. A call that fails or takes longer than 5 s gives
  // UNKNOWN, which no test here expects.
  HealthCheckResponse::ServingStatus Check(const std::string& service) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 5s);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    HealthCheckResponse resp;
    grpc::Status s = health_->Check(&c, req, &resp);
    return s.ok() ? resp.status() : HealthCheckResponse::UNKNOWN;
  }
  bool WaitForStatus(const std::string& service, HealthCheckResponse::ServingStatus want,
                     std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    // The status is asked at least once, whatever the limit. A call that hangs can stretch the
    // wait past the limit by its own 5 s.
    while (Check(service) != want) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Members are destroyed in reverse order, and the agent depends on this one and the next: the
  // stub and channel go first, then the agent, then its notify socket, the report service and last
  // the directory with its files.
  TempDir dir_;
  ReportSink sink_;
  int port_ = 0, metrics_port_ = 0;
  std::unique_ptr<NotifySocket> notify_;
  std::unique_ptr<AgentProcess> agent_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::health::v1::Health::Stub> health_;
};

TEST_F(Operability, ReadinessHealthMetricsAndStop) {
  // Ready once serving, then watchdog pings while the collector and the server work.
  auto ready = Until(*notify_, "READY=1", 5s);
  // Until returns everything up to the message it looked for, so a size of 1 means that nothing
  // was sent before READY=1.
  ASSERT_FALSE(ready.empty());
  EXPECT_EQ(ready.size(), 1u) << "READY=1 comes first";
  EXPECT_FALSE(Until(*notify_, "WATCHDOG=1", 5s).empty());

  EXPECT_EQ(Check("control.VMCreationService"), HealthCheckResponse::SERVING);
  // A first report has to arrive before the collector is asked for its health, since that health
  // follows from passes that worked.
  ASSERT_TRUE(sink_.WaitFor(1, 10s));
  EXPECT_EQ(Check("brantix.collector"), HealthCheckResponse::SERVING);
  EXPECT_EQ(Check(""), HealthCheckResponse::SERVING);

  // Reflection names the services for generic tools.
  {
    // Reflection is a stream in both directions: one question is written, one answer read, and the
    // writing side then closed so that the server can end the call.
    grpc::ClientContext c;
    auto stub = grpc::reflection::v1alpha::ServerReflection::NewStub(channel_);
    auto stream = stub->ServerReflectionInfo(&c);
    grpc::reflection::v1alpha::ServerReflectionRequest req;
    req.set_list_services("");
    ASSERT_TRUE(stream->Write(req));
    grpc::reflection::v1alpha::ServerReflectionResponse resp;
    ASSERT_TRUE(stream->Read(&resp));
    std::set<std::string> names;
    for (const auto& s : resp.list_services_response().service()) names.insert(s.name());
    EXPECT_TRUE(names.count("control.VMCreationService"));
    EXPECT_TRUE(names.count("grpc.health.v1.Health"));
    EXPECT_TRUE(names.count("brantix.v1.Agent"));
    stream->WritesDone();
  }

  // A scrape shows the calls and passes that happened, in a form Prometheus accepts.
  auto stub = ::control::VMCreationService::NewStub(channel_);
  // The action is unknown, but the call itself succeeds, as the check in the loop shows. The three
  // calls must therefore be counted under the code OK.
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext c;
    ::control::OperationVMRequest req;
    req.set_action("nope");
    ::control::OperationVMResponse resp;
    ASSERT_TRUE(stub->OperationVM(&c, req, &resp).ok());
  }
  std::string text = Scrape(metrics_port_);
  EXPECT_THAT(text, HasSubstr(R"(brantix_control_calls_total{code="OK",method="OperationVM"} 3)"));
  // What the agent holds now, read at the scrape.
  EXPECT_THAT(text, HasSubstr("\nbrantix_control_calls_queued{lane=\"script\"} 0\n"));
  // The line breaks on both sides pin the whole line, so 0 is the complete value and not the start
  // of a longer one.
  EXPECT_THAT(text, HasSubstr("\nbrantix_control_calls_queued{lane=\"power\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("\nbrantix_control_calls_running{lane=\"script\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("\nbrantix_log_entries_dropped_total 0\n"));
  EXPECT_THAT(text, HasSubstr(R"(brantix_control_connections_closed_total{reason="shed"} 0)"));
  // The number is left open on purpose: passes go on every second, so their count at the scrape is
  // not fixed.
  EXPECT_THAT(text, HasSubstr(R"(brantix_collector_passes_total{outcome="reported"} )"));
  EXPECT_THAT(text, HasSubstr("process_resident_memory_bytes "));
  std::string file = dir_.WriteFile("scrape.txt", text);
  // promtool must be installed and on the PATH. The shell's status is not 0 either when it is
  // missing, so this check fails in that case too.
  EXPECT_EQ(system(("promtool check metrics < " + file + " > /dev/null 2>&1").c_str()), 0) << text;

  // The report service down for three passes: the collector, and so the agent, are not serving
  // until a report gets through again.
  sink_.Stop();
  EXPECT_TRUE(WaitForStatus("brantix.collector", HealthCheckResponse::NOT_SERVING, 10s));
  EXPECT_EQ(Check(""), HealthCheckResponse::NOT_SERVING);
  // Control calls do not depend on the report service, so their health stays as it was while the
  // agent as a whole turns unwell.
  EXPECT_EQ(Check("control.VMCreationService"), HealthCheckResponse::SERVING);
  sink_.Start();
  EXPECT_TRUE(WaitForStatus("brantix.collector", HealthCheckResponse::SERVING, 10s));
  EXPECT_TRUE(WaitForStatus("", HealthCheckResponse::SERVING, 5s));

  // A stop signal: a Watch sees NOT_SERVING before its stream ends, systemd hears STOPPING=1.
  std::promise<void> watching;
  std::future<std::vector<HealthCheckResponse::ServingStatus>> seen =
      std::async(std::launch::async, [&] {
        std::vector<HealthCheckResponse::ServingStatus> statuses;
        grpc::ClientContext c;
        grpc::health::v1::HealthCheckRequest req;
        auto reader = health_->Watch(&c, req);
        HealthCheckResponse resp;
        bool first = true;
        // Read returns false when the server ends the stream, which lets the thread finish without
        // being told to.
        while (reader->Read(&resp)) {
          statuses.push_back(resp.status());
          // The promise is fulfilled at the first status only; a second set_value would throw.
          if (first) watching.set_value();
          first = false;
        }
        reader->Finish();
        return statuses;
      });
  // The signal may go out only when the watch has its first status. Sent earlier, the stream could
  // begin after the change and never show SERVING.
  watching.get_future().wait();
  agent_->Signal(SIGTERM);
  // Watchdog pings that are still waiting in the socket are passed over by Until, so they do not
  // disturb this wait.
  EXPECT_FALSE(Until(*notify_, "STOPPING=1", 10s).empty());
  EXPECT_EQ(agent_->Wait(15s), 0) << agent_->Stderr() << ReadFile(dir_.Join("agent.log"));
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  auto statuses = seen.get();
  // Two statuses are the least that can show a change from SERVING to NOT_SERVING. More are
  // allowed between the first and the last.
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front(), HealthCheckResponse::SERVING);
  EXPECT_EQ(statuses.back(), HealthCheckResponse::NOT_SERVING);
  // The log goes to its own file here, so standard output holds these three lines and nothing
  // else.
  EXPECT_EQ(agent_->Stdout(), "grpc server listening on: 127.0.0.1:" + std::to_string(port_) +
                                  "\ngrpc server exit.\nprocess exit.\n");
}

// Every control call is counted once, with the code its caller got: InitVM, requests that do
// not decode, and calls their callers cancelled while a program ran.
TEST_F(Operability, EveryCallIsCountedWithTheCodeItsCallerGot) {
  auto stub = ::control::VMCreationService::NewStub(channel_);
  {
    grpc::ClientContext c;
    ::control::InitVMResponse resp;
    EXPECT_EQ(stub->InitVM(&c, {}, &resp).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  // The generated stub could only send a well-formed request, so the bytes go out through a raw
  // call. They do not parse as the request message, and the caller must get INTERNAL.
  EXPECT_EQ(RawUnaryCall(channel_, "/control.VMCreationService/OperationVM",
                         std::string("\x0a\xff\xff", 3))
                .error_code(),
            grpc::StatusCode::INTERNAL);
  {
    grpc::ClientContext c;
    ::control::OperationVMRequest req;
    req.set_uuid("u1");
    // The agent carries this action out as "virsh reset", the one command the substitute virsh
    // does not finish by itself.
    req.set_action("reboot_vm");
    ::control::OperationVMResponse resp;
    // The cancel waits for the file that virsh creates when it runs, so it meets a program at work
    // and not a call still queued. If the file never appears, the call is cancelled after about 10
    // s anyway and the test does not hang.
    std::thread canceller([&] {
      for (int i = 0; i < 1000 && !std::filesystem::exists(dir_.Join("reset.runs")); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      c.TryCancel();
    });
    EXPECT_EQ(stub->OperationVM(&c, req, &resp).error_code(), grpc::StatusCode::CANCELLED);
    canceller.join();
  }
  const std::string cancelled =
      R"(brantix_control_calls_total{code="CANCELLED",method="OperationVM"} 1)";
  std::string text;
  // The client has its CANCELLED at once, while the agent counts the call when its own side is
  // done. The metrics are therefore scraped again for up to about 5 s until the entry is there.
  for (int i = 0; i < 500 && text.find(cancelled) == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    text = Scrape(metrics_port_);
  }
  EXPECT_THAT(text, HasSubstr(cancelled));
  EXPECT_THAT(text,
              HasSubstr(R"(brantix_control_calls_total{code="UNIMPLEMENTED",method="InitVM"} 1)"));
  EXPECT_THAT(text,
              HasSubstr(R"(brantix_control_calls_total{code="INTERNAL",method="OperationVM"} 1)"));
  // None of the three failures may be filed under UNKNOWN: each has to appear with the very code
  // its caller received.
  EXPECT_THAT(text, ::testing::Not(HasSubstr(R"(code="UNKNOWN")")));
}

}  // namespace
}  // namespace brantix::testing
