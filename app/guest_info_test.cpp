#include "app/guest_info.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "absl/strings/ascii.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/fake_clock.h"

namespace brantix::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Covers the three kinds of row: an interface with its first address, a "-" row that adds another
// to it, and an interface with no address at all.
constexpr char kAgentTable[] =
    " Name       MAC address          Protocol     Address\n"
    "-------------------------------------------------------------------------------\n"
    " lo         00:00:00:00:00:00    ipv4         127.0.0.1/8\n"
    " -          -                    ipv6         ::1/128\n"
    " eth0       52:54:00:aa:bb:cc    ipv4         192.0.2.5/24\n"
    " -          -                    ipv6         fe80::5054:ff:feaa:bbcc/64\n"
    " eth1       52:54:00:aa:bb:dd    N/A          N/A\n";

// Puts the parsed interfaces on one line, "NAME MAC [ADDRESSES]", so that a single comparison
// checks names, order and grouping.
std::string Text(const std::vector<brantix::v1::Interface>& interfaces) {
  std::vector<std::string> out;
  for (const auto& i : interfaces) {
    out.push_back(i.name() + " " + i.mac() + " [" + absl::StrJoin(i.addresses(), " ") + "]");
  }
  return absl::StrJoin(out, "; ");
}

// Good tables are compared whole; each odd one breaks a single rule and must be refused with the
// number of its line.
TEST(ParseDomIfAddr, TablesAndOddOnes) {
  absl::StatusOr<std::vector<brantix::v1::Interface>> agent = ParseDomIfAddr(kAgentTable);
  ASSERT_TRUE(agent.ok()) << agent.status();
  EXPECT_EQ(Text(*agent),
            "lo 00:00:00:00:00:00 [127.0.0.1/8 ::1/128]; "
            "eth0 52:54:00:aa:bb:cc [192.0.2.5/24 fe80::5054:ff:feaa:bbcc/64]; "
            "eth1 52:54:00:aa:bb:dd []");
  // The neighbour table has no prefix of its own: "/0".
  absl::StatusOr<std::vector<brantix::v1::Interface>> arp = ParseDomIfAddr(
      " Name  MAC address  Protocol  Address\n---------\n"
      " vnet0 52:54:00:aa:bb:cc ipv4 192.0.2.5/0\n\n");
  ASSERT_TRUE(arp.ok()) << arp.status();
  EXPECT_EQ(Text(*arp), "vnet0 52:54:00:aa:bb:cc [192.0.2.5/0]");
  // A header with no row: no interfaces.
  EXPECT_EQ(ParseDomIfAddr(" Name MAC address Protocol Address\n-----\n")->size(), 0u);

  struct Odd {
    const char* table;
    const char* error;
  } odd[] = {
      {"", "virsh domifaddr printed no table"},
      {"error: failed\n", "unexpected line 1 of virsh domifaddr: error: failed"},
      {" Name MAC Protocol Address\n eth0 m ipv4 192.0.2.1/24\n",
       "unexpected line 2 of virsh domifaddr: eth0 m ipv4 192.0.2.1/24"},
      {" Name\n---\n - - ipv4 192.0.2.1/24\n", "unexpected line 3 of virsh domifaddr: - - ipv4"},
      {" Name\n---\n eth0 m ipv4 192.0.2.300/24\n", "unexpected line 3"},
      {" Name\n---\n eth0 m ipv4 192.0.2.1/33\n", "unexpected line 3"},
      {" Name\n---\n eth0 m ipv4 192.0.2.1\n", "unexpected line 3"},
      {" Name\n---\n eth0 m ipx 192.0.2.1/24\n", "unexpected line 3"},
      {" Name\n---\n eth0 m ipv4\n", "unexpected line 3"},
      {" Name\n---\n eth0 m ipv4 192.0.2.1/24 more\n", "unexpected line 3"},
  };
  // Matched as a part of the message, so that a case may give only the line number or also the
  // text quoted after it.
  for (const Odd& o : odd) {
    absl::StatusOr<std::vector<brantix::v1::Interface>> got = ParseDomIfAddr(o.table);
    EXPECT_THAT(got.status().message(), HasSubstr(o.error)) << o.table;
  }
}

// A runner whose programs answer as the test says, each waiting until the test lets it go or
// its context ends (its deadline on the context's clock).
class HeldRunner final : public cmd_client::Runner {
 public:
  // Called with `mu` held, so it must not call back into the runner. Tests replace it only while
  // no run is in progress.
  std::function<cmd_client::Output(const std::vector<std::string>&)> answer;
  bool hold = false;  // guarded by mu

  cmd_client::Output Run(const ctx::CtxPtr& ctx, std::chrono::steady_clock::duration,
                         const std::string&, const std::vector<std::string>& args,
                         std::string_view) override {
    std::unique_lock lock(mu);
    // Noted before any waiting, so WaitForRuns sees a program that has started and is still held.
    runs.push_back(absl::StrJoin(args, " "));
    cv.notify_all();
    // A cancelled context does not by itself wake a wait on `cv`; this does, so that Stop gets
    // through to a held run.
    ctx::OnDone wake(ctx, [this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    while (hold && !ctx->Done()) {
      // With a deadline the wait goes through the context's clock, so that advancing a fake clock
      // can end it; a plain wait would not notice the time.
      if (std::optional<sys::Clock::time_point> until = ctx->Deadline()) {
        ctx->clock().WaitUntil(lock, cv, *until);
      } else {
        cv.wait(lock);
      }
    }
    // Looked at after the loop, so a context that ended wins over a release, as if the program had
    // been killed.
    if (ctx->Done()) return {"", ctx->Err()};
    return answer(args);
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  void WaitForRuns(size_t n) {
    std::unique_lock lock(mu);
    // Counts every run started so far, finished ones too, so a later wait in the same test has to
    // ask for the higher total.
    cv.wait(lock, [&] { return runs.size() >= n; });
  }
  std::vector<std::string> Runs() {
    std::lock_guard lock(mu);
    // A copy, so that the caller can compare it without the lock.
    return runs;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> runs;  // guarded by mu
};

cmd_client::Output Failed(const std::string& stderr_text) {
  return {stderr_text, absl::UnknownError("exit status 1")};
}

// Asks and waits for the answer.
absl::StatusOr<brantix::v1::GuestInfo> AskNow(GuestInfoAsker& asker, const std::string& vm) {
  std::promise<absl::StatusOr<brantix::v1::GuestInfo>> p;
  // The callback holds a reference to the local promise. That is sound because this function does
  // not return before the answer is set.
  asker.Ask(vm, [&p](absl::StatusOr<brantix::v1::GuestInfo> a) { p.set_value(std::move(a)); });
  return p.get_future().get();
}

// Follows one VM from a working guest agent through its failure and pause to its recovery, and
// then a VM for which both sources fail.
TEST(GuestInfo, AgentFirstThenArpAndTheAgentRestsAfterAFailure) {
  HeldRunner runner;
  bool agent_answers = true;
  runner.answer = [&](const std::vector<std::string>& args) -> cmd_client::Output {
    // The arguments are "domifaddr", the VM, "--source" and the source, so index 3 tells which
    // source is asked.
    if (args[3] == "agent") {
      return agent_answers ? cmd_client::Output{kAgentTable, absl::OkStatus()}
                           : Failed("error: Guest agent is not responding\n");
    }
    return {" Name MAC Protocol Address\n----\n vnet0 52:54:00:aa:bb:cc ipv4 192.0.2.5/0\n",
            absl::OkStatus()};
  };
  testing::FakeClock clock;
  GuestInfoAsker asker({.clock = &clock}, runner);
  absl::StatusOr<brantix::v1::GuestInfo> got = AskNow(asker, "vm1");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->source(), "agent");
  // lo, eth0 and eth1: the "-" rows do not count as interfaces.
  EXPECT_EQ(got->interfaces_size(), 3);

  agent_answers = false;
  // The agent is asked, fails and starts vm1's pause at the clock's present time; the answer then
  // comes from the neighbour table.
  got = AskNow(asker, "vm1");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->source(), "arp");
  EXPECT_EQ(got->interfaces(0).addresses(0), "192.0.2.5/0");
  // Within the pause the guest agent is not asked; after it, it is again.
  clock.Advance(59s);
  EXPECT_EQ(AskNow(asker, "vm1")->source(), "arp");
  EXPECT_EQ(AskNow(asker, "vm2")->source(), "arp");  // asked, failed: its own pause
  // Brings vm1 to exactly 60 s after its failure, the first moment at which the agent is asked
  // again.
  clock.Advance(1s);
  agent_answers = true;
  EXPECT_EQ(AskNow(asker, "vm1")->source(), "agent");
  // Seven programs for five calls: one for vm1's first answer, two when its agent fails, one
  // during the pause, two for vm2, and one after the pause.
  EXPECT_EQ(runner.Runs(), (std::vector<std::string>{
                               "domifaddr vm1 --source agent", "domifaddr vm1 --source agent",
                               "domifaddr vm1 --source arp", "domifaddr vm1 --source arp",
                               "domifaddr vm2 --source agent", "domifaddr vm2 --source arp",
                               "domifaddr vm1 --source agent"}));

  // Neither answers: the answer says why, both ways.
  runner.answer = [](const std::vector<std::string>& args) {
    return args[3] == "agent" ? Failed("error: Guest agent is not responding\n")
                              : Failed("error: failed to get domain 'vm3'\n");
  };
  got = AskNow(asker, "vm3");
  ASSERT_TRUE(got.ok()) << got.status();
  // Each half joins the exit status with what the program printed, without its final newline.
  EXPECT_EQ(got->error(),
            "guest agent: exit status 1: error: Guest agent is not responding; "
            "arp: exit status 1: error: failed to get domain 'vm3'");
  // Refused on the leading "-" before any program starts, as the empty name is after it.
  EXPECT_EQ(AskNow(asker, "--help").status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(AskNow(asker, "").status().code(), absl::StatusCode::kInvalidArgument);
}

// Holds every program back, so that the runs pile up and both the sharing and the limit can be
// seen.
TEST(GuestInfo, CallsForOneVmShareARunAndAtMostEightRun) {
  HeldRunner runner;
  runner.hold = true;
  runner.answer = [](const std::vector<std::string>&) {
    return cmd_client::Output{kAgentTable, absl::OkStatus()};
  };
  testing::FakeClock clock;
  // The key of a VM whatever its spelling (here: letter case).
  GuestInfoAsker asker(
      {.key_of = [](const std::string& vm) { return absl::AsciiStrToLower(vm); }, .clock = &clock},
      runner);
  std::mutex mu;
  std::condition_variable answered;
  std::vector<absl::StatusOr<brantix::v1::GuestInfo>> answers;
  auto keep = [&](absl::StatusOr<brantix::v1::GuestInfo> a) {
    std::lock_guard lock(mu);
    answers.push_back(std::move(a));
    answered.notify_all();
  };
  // Two spellings in turn, which key_of folds into one key: 20 calls, one run.
  for (int i = 0; i < 20; ++i) asker.Ask(i % 2 ? "VM-A" : "vm-a", keep);
  // Seven more VMs bring the total to the limit of eight runs.
  for (int i = 1; i < 8; ++i) asker.Ask("vm-" + std::to_string(i), keep);
  runner.WaitForRuns(8);
  EXPECT_EQ(asker.running(), 8);
  // No run has ended, so a VM with a new key is refused at once, on this thread.
  absl::StatusOr<brantix::v1::GuestInfo> ninth = AskNow(asker, "vm-9");
  EXPECT_EQ(ninth.status().code(), absl::StatusCode::kResourceExhausted);
  runner.Release();
  {  // every caller is answered, from the asker's threads
    std::unique_lock lock(mu);
    // 20 callers of the shared run and 7 of the others; the refused ninth VM was answered
    // separately.
    answered.wait(lock, [&] { return answers.size() == 27; });
  }
  for (const auto& a : answers) EXPECT_TRUE(a.ok() && a->source() == "agent");
  EXPECT_EQ(runner.Runs().size(), 8u);  // one per VM
}

// The runner holds throughout, so only the deadline and then Stop can end a run.
TEST(GuestInfo, AHangingVirshAnswersAtTheDeadlineAndAStopAtOnce) {
  HeldRunner runner;
  runner.hold = true;
  testing::FakeClock clock;
  GuestInfoAsker asker({.clock = &clock}, runner);
  std::promise<absl::StatusOr<brantix::v1::GuestInfo>> hung;
  asker.Ask("vm1", [&](absl::StatusOr<brantix::v1::GuestInfo> a) { hung.set_value(a); });
  // The run must have started before the clock moves: its 5 s count from when its context was
  // made.
  runner.WaitForRuns(1);
  clock.Advance(GuestInfoAsker::kTimeout);
  absl::StatusOr<brantix::v1::GuestInfo> got = hung.get_future().get();
  EXPECT_EQ(got.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(got.status().message(), "virsh domifaddr did not answer within 5 s");
  // The agent's try used up the whole time, so the run ended without asking for the second source.
  EXPECT_EQ(runner.Runs().size(), 1u);  // no time was left for the neighbour table

  std::promise<absl::StatusOr<brantix::v1::GuestInfo>> stopped;
  asker.Ask("vm2", [&](absl::StatusOr<brantix::v1::GuestInfo> a) { stopped.set_value(a); });
  // Two in all: vm1's run, which is over, and vm2's, now held.
  runner.WaitForRuns(2);
  asker.Stop();
  // Stop cancels the parent context with vm2's own deadline still ahead, so the answer is
  // UNAVAILABLE and not DEADLINE_EXCEEDED.
  EXPECT_EQ(stopped.get_future().get().status().code(), absl::StatusCode::kUnavailable);
  // After a stop the call is answered directly, without a run.
  EXPECT_EQ(AskNow(asker, "vm3").status().code(), absl::StatusCode::kUnavailable);
}

}  // namespace
}  // namespace brantix::app
