// The agent on a real libvirt host: real libvirtd, QEMU (software emulation), virsh and qemu-img,
// and the agent's real fixed paths. Only /etc/ssh/sshd_config is put in place for the agent, in a
// private mount namespace, since hosts of this kind may have no SSH server.
//
// Run by tests/hypervisor/run.sh, which starts the daemons. Every domain, image and script the test
// makes carries the prefix "bxtest-" and is removed at the end.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "absl/strings/str_split.h"
#include "agent.grpc.pb.h"
#include "control.grpc.pb.h"
#include "gmock/gmock.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "pkg/cmd_client/cmd_client.h"
#include "testing/http_server.h"
#include "testing/report_sink.h"
#include "tests/agent_env.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string Sh(const std::string& cmd) {
  auto out = cmd_client::ExecProxyWithTimeout(ctx::Background(), 60s, "/bin/sh", {"-c", cmd});
  return out.err.ok() ? out.bytes : "ERROR " + std::string(out.err.message()) + ": " + out.bytes;
}

// Defines a domain with virsh from its arguments: name vcpus memory-MiB disk-GiB uuid mac1 mac2
// mac3.
const std::string kDefineScript = R"(#!/bin/sh
set -e
name=$1 vcpus=$2 mem=$3 disk=$4 uuid=$6 mac1=$7 mac2=$8 mac3=$9
dir=/opt/data/${name}img
mkdir -p "$dir"
qemu-img create -q -f qcow2 "$dir/$name.disk" "${disk}G"
xml=$(mktemp)
cat > "$xml" <<XML
<domain type='qemu'>
  <name>$name</name>
  <uuid>$uuid</uuid>
  <memory unit='MiB'>$mem</memory>
  <currentMemory unit='MiB'>$mem</currentMemory>
  <vcpu placement='static'>$vcpus</vcpu>
  <os><type arch='x86_64' machine='pc'>hvm</type></os>
  <devices>
    <emulator>/usr/bin/qemu-system-x86_64</emulator>
    <disk type='file' device='disk'>
      <driver name='qemu' type='qcow2'/>
      <source file='$dir/$name.disk'/>
      <target dev='vda' bus='virtio'/>
    </disk>
    <interface type='user'><mac address='$mac1'/><model type='virtio'/></interface>
    <interface type='user'><mac address='$mac2'/><model type='virtio'/></interface>
    <interface type='user'><mac address='$mac3'/><model type='virtio'/></interface>
  </devices>
</domain>
XML
virsh define "$xml"
rm -f "$xml"
)";

// Sets vCPUs and memory (MiB) of a shut-off domain: name vcpus memory.
const std::string kScaleScript = R"(#!/bin/sh
set -e
virsh setvcpus "$1" "$2" --config --maximum
virsh setvcpus "$1" "$2" --config
virsh setmaxmem "$1" "$3M" --config
virsh setmem "$1" "$3M" --config
)";

// Removes a domain and its image: name uuid.
const std::string kDeleteScript = R"(#!/bin/sh
set -e
virsh undefine "$1"
rm -rf "/opt/data/$1img"
)";

// `text` (a TOML file of the agent's shape) with the keys in `values` set to their new values,
// where the file sets them; everything else as it stands.
std::string Adapt(const std::string& text,
                  const std::map<std::pair<std::string, std::string>, std::string>& values) {
  std::string out, table, line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex(R"(\s*\[(\w+)\]\s*)"))) {
      table = m[1];
    } else if (std::regex_match(line, m, std::regex(R"(\s*(\w+)\s*=.*)"))) {
      auto it = values.find({table, m[1]});
      if (it != values.end()) line = std::string(m[1]) + " = " + it->second;
    }
    out += line + "\n";
  }
  return out;
}

class Hypervisor : public ::testing::Test {
 protected:
  // Whether the agent's log holds `want` within 20 s: the log is written by a thread of its own,
  // a moment after what it tells has happened.
  bool LogHolds(const std::string& want) {
    for (int i = 0; i < 200 && ReadFile(log_).find(want) == std::string::npos; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    return ReadFile(log_).find(want) != std::string::npos;
  }
  static void Cleanup() {
    Sh("for d in $(virsh list --all --name | grep '^bxtest-'); do virsh destroy $d; virsh undefine "
       "$d; done "
       ">/dev/null 2>&1; rm -rf /opt/data/bxtest-*img /opt/brantix/scripts/bxtest-*; true");
  }
  void SetUp() override {
    Cleanup();
    for (const char* d : {"/opt/brantix", "/opt/data"}) {
      if (!fs::exists(d)) made_.push_back(d);  // ours to remove at the end
    }
    http_.Set("/bxtest-define.sh", {.body = kDefineScript});
    http_.Set("/bxtest-scale.sh", {.body = kScaleScript});
    http_.Set("/bxtest-delete.sh", {.body = kDeleteScript});
    fs::create_directories(dir_.Join("scratch"));
    std::string sshd = dir_.WriteFile("sshd_config", "ListenAddress 192.0.2.20\n");
    log_ = dir_.Join("agent.log");
    std::string text = ConfigText({.report_addr = sink_.Address(),
                                   .interval = interval_,
                                   .url = http_.Base() + "/",
                                   .log_file = log_,
                                   .level = "debug",
                                   .tail = "[Health]\ncheck_libvirt = true\n"});
    // The package tier runs what ships: the installed configuration with this test's values.
    if (const char* installed = std::getenv("BRANTIX_AGENT_CONFIG")) {
      text = Adapt(ReadFile(installed), {{{"Grpc", "port"}, "0"},
                                         {{"Reporter", "addr"}, "\"" + sink_.Address() + "\""},
                                         {{"Reporter", "interval"}, std::to_string(interval_)},
                                         {{"ScriptDownload", "url"}, "\"" + http_.Base() + "/\""},
                                         {{"Log", "file"}, "\"" + log_ + "\""},
                                         {{"Log", "level"}, "\"debug\""},
                                         {{"Metrics", "addr"}, "\"127.0.0.1:0\""}});
    }
    std::string cfg = dir_.WriteFile("c.toml", text);
    agent_ = std::make_unique<AgentProcess>(
        AgentProcess::Options{.args = {"-c", cfg},
                              .binds = {{sshd, "/etc/ssh/sshd_config"}},
                              .scratch = dir_.Join("scratch"),
                              .host_folders = true});
    port_ = WaitUntilReady(*agent_, 20s);
    ASSERT_GT(port_, 0) << agent_->Stderr();
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                       grpc::InsecureChannelCredentials());
    stub_ = ::control::VMCreationService::NewStub(channel);
    agent_stub_ = brantix::v1::Agent::NewStub(channel);
  }
  void TearDown() override {
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(30s), 0);
    Cleanup();
    for (const auto& d : made_) fs::remove_all(d);
  }

  // Waits for a report, sent after this call, for which `ok` holds.
  ::reporter::AgentReport WaitForReport(
      const std::function<bool(const ::reporter::AgentReport&)>& ok) {
    size_t from = sink_.Reports().size();
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      sink_.WaitFor(from + 1, 2s);
      auto reports = sink_.Reports();
      for (size_t i = from; i < reports.size(); ++i) {
        if (ok(reports[i])) return reports[i];
      }
      from = reports.size();
    }
    ADD_FAILURE() << "no such report; log tail:\n"
                  << ReadFile(log_).substr(
                         ReadFile(log_).size() > 3000 ? ReadFile(log_).size() - 3000 : 0);
    return {};
  }
  static const ::reporter::VirtualMachine* Find(const ::reporter::AgentReport& r,
                                                const std::string& uuid) {
    auto it = r.virtualmachines().find(uuid);
    return it == r.virtualmachines().end() ? nullptr : &it->second;
  }
  grpc::Status Guest(const std::string& uuid, brantix::v1::GuestInfo* out) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 30s);
    brantix::v1::GuestInfoRequest req;
    req.set_uuid(uuid);
    return agent_stub_->GuestInfo(&c, req, out);
  }
  brantix::v1::StatusResponse Status() {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    brantix::v1::StatusResponse s;
    EXPECT_TRUE(agent_stub_->Status(&c, {}, &s).ok());
    return s;
  }
  grpc::Status Power(const std::string& uuid, const std::string& action, std::string* message) {
    grpc::ClientContext c;
    ::control::OperationVMRequest req;
    req.set_uuid(uuid);
    req.set_action(action);
    ::control::OperationVMResponse resp;
    grpc::Status s = stub_->OperationVM(&c, req, &resp);
    *message = resp.message();
    return s;
  }

  // CreateVM with the define script: the domain bxtest-a of 2 vCPUs, 64 MiB and a 3 GiB disk.
  void Define(const std::string& uuid) {
    grpc::ClientContext c;
    ::control::CreateVMRequest req;
    req.set_ip_nm("bxtest-a");
    req.set_cpu("2");
    req.set_memory("64");
    req.set_disk("3");
    req.set_os("debian");
    req.set_uuid(uuid);
    req.set_mac1("52:54:00:b1:00:01");
    req.set_mac2("52:54:00:b1:00:02");
    req.set_mac3("52:54:00:b1:00:03");
    req.set_script_name("bxtest-define.sh");
    req.set_script_md5(Md5Hex(kDefineScript));
    ::control::CreateVMResponse resp;
    grpc::Status s = stub_->CreateVM(&c, req, &resp);
    ASSERT_TRUE(s.ok()) << s.error_message() << "\n" << ReadFile(log_);
    EXPECT_THAT(resp.message(), HasSubstr("Domain 'bxtest-a' defined"));
  }
  // DeleteVM with the delete script.
  void Delete(const std::string& uuid) {
    grpc::ClientContext c;
    ::control::DeleteVMRequest req;
    req.set_domain("bxtest-a");
    req.set_uuid(uuid);
    req.set_script_name("bxtest-delete.sh");
    req.set_script_md5(Md5Hex(kDeleteScript));
    ::control::DeleteVMResponse resp;
    grpc::Status s = stub_->DeleteVM(&c, req, &resp);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_THAT(resp.message(), HasSubstr("undefined"));
  }

  int interval_ = 1;
  std::vector<std::string> made_;
  TempDir dir_;
  HttpServer http_;
  ReportSink sink_;
  int port_ = 0;
  std::string log_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<::control::VMCreationService::Stub> stub_;
  std::unique_ptr<brantix::v1::Agent::Stub> agent_stub_;
};

TEST_F(Hypervisor, TheAgentDrivesARealHost) {
  const std::string uuid = "0b7e3c2a-7f4e-4d8e-9c1a-bb0000000001";
  // CreateVM: the script defines the domain with virsh; libvirt writes its own definition file.
  Define(uuid);
  ASSERT_TRUE(fs::exists("/etc/libvirt/qemu/bxtest-a.xml"));
  auto r = WaitForReport([&](const auto& rep) { return Find(rep, uuid) != nullptr; });
  const auto* vm = Find(r, uuid);
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(vm->name(), "bxtest-a");
  EXPECT_EQ(vm->core(), 2u);
  EXPECT_EQ(vm->mem(), 0u);  // 64 MiB in whole GiB
  EXPECT_EQ(vm->disk(), 3u);
  EXPECT_EQ(vm->macs(), "52:54:00:b1:00:01,52:54:00:b1:00:02,52:54:00:b1:00:03");
  EXPECT_EQ(vm->state(), "shutoff");
  EXPECT_EQ(r.ip(), "192.0.2.20");

  // ScaleVM on the shut-off domain: the next report has the new figures.
  {
    grpc::ClientContext c;
    ::control::ScaleVMRequest req;
    req.set_domain("bxtest-a");
    req.set_cpu("3");
    req.set_memory("2048");
    req.set_script_name("bxtest-scale.sh");
    req.set_script_md5(Md5Hex(kScaleScript));
    ::control::ScaleVMResponse resp;
    grpc::Status s = stub_->ScaleVM(&c, req, &resp);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  r = WaitForReport([&](const auto& rep) {
    auto* v = Find(rep, uuid);
    return v && v->core() == 3 && v->mem() == 2;
  });
  EXPECT_EQ(Find(r, uuid)->core(), 3u);
  EXPECT_EQ(Find(r, uuid)->mem(), 2u);

  // Power: start, reset, power off, each through the real virsh.
  std::string message;
  ASSERT_TRUE(Power(uuid, "start_vm", &message).ok());
  EXPECT_THAT(message, HasSubstr("started"));
  r = WaitForReport([&](const auto& rep) {
    auto* v = Find(rep, uuid);
    return v && v->state() == "running";
  });
  EXPECT_EQ(Find(r, uuid)->state(), "running");
  EXPECT_TRUE(fs::exists("/var/run/libvirt/qemu/bxtest-a.xml"));
  // libvirt's own state and reason, from the head of its run-state file, reach the log at each
  // change: started (booted), paused by hand (user), resumed (unpaused).
  auto entry = [&](const std::string& state, const std::string& reason) {
    return LogHolds(R"("msg":"domain state changed","domain":"bxtest-a","uuid":")" + uuid +
                    R"(","state":")" + state + R"(","reason":")" + reason + "\"");
  };
  EXPECT_TRUE(entry("running", "booted"));
  Sh("virsh -c qemu:///system suspend bxtest-a");
  EXPECT_TRUE(entry("paused", "user"));
  Sh("virsh -c qemu:///system resume bxtest-a");
  EXPECT_TRUE(entry("running", "unpaused"));
  // The guest has no guest agent (no channel for it): the real virsh fails the agent source, and
  // the neighbour table has nothing of user-mode networking (where the host's netlink answers
  // virsh at all: in some containers it does not, and the answer then says both whys).
  brantix::v1::GuestInfo guest;
  grpc::Status asked = Guest(uuid, &guest);
  ASSERT_TRUE(asked.ok()) << asked.error_message();
  EXPECT_EQ(guest.source(), "arp");
  EXPECT_EQ(guest.interfaces_size(), 0);
  if (!guest.error().empty()) {
    EXPECT_THAT(guest.error(), HasSubstr("guest agent: exit status 1: error: Failed to query for "
                                         "interfaces addresses; error: argument unsupported: "
                                         "QEMU guest agent is not configured; arp: "));
  }
  // libvirt's daemon answers the health checks' virsh version.
  brantix::v1::StatusResponse st;
  for (int i = 0; i < 100 && !(st = Status()).host().has_libvirt(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(st.host().libvirt().answered()) << st.host().libvirt().error();
  grpc::Status reset = Power(uuid, "reboot_vm", &message);
  EXPECT_TRUE(reset.ok()) << reset.error_message();
  EXPECT_THAT(message, HasSubstr("reset"));
  ASSERT_TRUE(Power(uuid, "shutdown_vm", &message).ok());
  EXPECT_THAT(message, HasSubstr("destroyed"));
  r = WaitForReport([&](const auto& rep) {
    auto* v = Find(rep, uuid);
    return v && v->state() == "shutoff";
  });
  EXPECT_EQ(Find(r, uuid)->state(), "shutoff");
  // Why it shut off, from the domain's libvirt log.
  EXPECT_TRUE(entry("shutoff", "destroyed"));
  // A failing virsh is a failed call.
  grpc::Status missing = Power("bxtest-no-such-domain", "start_vm", &message);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(missing.error_message(), "exit status 1");

  // DeleteVM: the script undefines it, and it leaves the reports.
  Delete(uuid);
  WaitForReport([&](const auto& rep) { return Find(rep, uuid) == nullptr; });
  EXPECT_FALSE(fs::exists("/etc/libvirt/qemu/bxtest-a.xml"));
  EXPECT_TRUE(LogHolds(R"("msg":"delete vm config cache success")"));
}

// With an interval of an hour, reports follow the host all the same: one at start, and one soon
// after each change, whoever made it. The disk's size is read by the agent itself (no qemu-img
// run for it) and equals what qemu-img says.
class HypervisorOnChange : public Hypervisor {
 protected:
  HypervisorOnChange() { interval_ = 3600; }
};

TEST_F(HypervisorOnChange, ReportsFollowTheHostWithoutWaitingForTheInterval) {
  ASSERT_TRUE(sink_.WaitFor(1, 10s)) << "no report at start";
  const std::string uuid = "0b7e3c2a-7f4e-4d8e-9c1a-bb0000000002";
  Define(uuid);
  auto r = WaitForReport([&](const auto& rep) { return Find(rep, uuid) != nullptr; });
  ASSERT_NE(Find(r, uuid), nullptr);
  EXPECT_EQ(Find(r, uuid)->state(), "shutoff");
  std::string info = Sh("qemu-img info --force-share /opt/data/bxtest-aimg/bxtest-a.disk");
  EXPECT_THAT(info, HasSubstr("virtual size: 3 GiB"));
  EXPECT_EQ(Find(r, uuid)->disk(), 3u);
  std::vector<std::string> lines = absl::StrSplit(ReadFile(log_), '\n');
  for (const std::string& line : lines) {
    if (line.find("\"exeCommand\":\"qemu-img\"") != std::string::npos) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("bxtest-a.disk")));
    }
  }

  std::string message;
  ASSERT_TRUE(Power(uuid, "start_vm", &message).ok()) << message;
  WaitForReport([&](const auto& rep) {
    auto* v = Find(rep, uuid);
    return v && v->state() == "running";
  });
  // Powered off behind the agent's back.
  EXPECT_THAT(Sh("virsh destroy bxtest-a"), HasSubstr("destroyed"));
  WaitForReport([&](const auto& rep) {
    auto* v = Find(rep, uuid);
    return v && v->state() == "shutoff";
  });
  Delete(uuid);
  WaitForReport([&](const auto& rep) { return Find(rep, uuid) == nullptr; });
  EXPECT_TRUE(LogHolds(R"("msg":"start to collect data","trigger":"change")"));
}

}  // namespace
}  // namespace brantix::testing
