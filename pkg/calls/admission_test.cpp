#include "pkg/calls/admission.h"

#include <array>
#include <optional>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/calls/vm_turns.h"

namespace brantix::calls {
namespace {

// A call that notes what admission did with it.
struct Call : Admission::Waiter {
  bool Start() override {
    started = true;
    return can_start;
  }
  void Drop(const grpc::Status& s) override { dropped = s; }
  bool can_start = true;
  bool started = false;
  std::optional<grpc::Status> dropped;
};

TEST(Admission, RunsUpToTheBoundQueuesThenRefuses) {
  Admission a({.max_running = 2, .max_queued = 1});
  Call c[4];
  for (Call& call : c) a.Enter(&call);
  EXPECT_TRUE(c[0].started && c[1].started);
  EXPECT_FALSE(c[2].started || c[2].dropped);  // waits
  ASSERT_TRUE(c[3].dropped);
  EXPECT_EQ(c[3].dropped->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(c[3].dropped->error_message(), "too many calls in progress");
  EXPECT_EQ(a.running(), 2);
  EXPECT_EQ(a.queued(), 1);
  a.Leave();  // the place passes to the one that waited
  EXPECT_TRUE(c[2].started);
  EXPECT_EQ(a.running(), 2);
  EXPECT_EQ(a.queued(), 0);
  a.Leave();
  a.Leave();
  EXPECT_EQ(a.running(), 0);
}

// A reload's new bounds: a larger one lets waiters in at once, a smaller one lets running calls
// finish and makes new ones wait.
TEST(Admission, NewBoundsApplyFromNowOn) {
  Admission a({.max_running = 1, .max_queued = 5});
  Call c[4];
  for (Call& call : c) a.Enter(&call);
  EXPECT_EQ(a.running(), 1);
  EXPECT_EQ(a.queued(), 3);
  c[2].can_start = false;  // its caller went away meanwhile: its place goes to the next
  a.SetLimits({.max_running = 3, .max_queued = 5});
  EXPECT_TRUE(c[1].started && c[2].started && c[3].started);
  EXPECT_EQ(a.running(), 3);
  EXPECT_EQ(a.queued(), 0);
  EXPECT_EQ(a.limits().max_running, 3);
  a.SetLimits({.max_running = 1, .max_queued = 0});
  EXPECT_EQ(a.running(), 3);  // nothing running is cut short
  Call late;
  a.Enter(&late);
  ASSERT_TRUE(late.dropped);  // no place and no queue
  a.Leave();
  a.Leave();
  a.Leave();
  EXPECT_EQ(a.running(), 0);
}

TEST(Admission, AWaiterThatGivesUpOrCannotStartLeavesItsPlace) {
  Admission a({.max_running = 1, .max_queued = 3});
  Call running, gives_up, cannot, next;
  cannot.can_start = false;
  for (Call* call : {&running, &gives_up, &cannot, &next}) a.Enter(call);
  EXPECT_TRUE(a.Withdraw(&gives_up, grpc::Status::CANCELLED));
  EXPECT_EQ(gives_up.dropped->error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_FALSE(a.Withdraw(&running, grpc::Status::CANCELLED));  // runs already: left alone
  a.Leave();  // `cannot` is offered the place, fails to start, and `next` gets it
  EXPECT_TRUE(cannot.started);
  EXPECT_TRUE(next.started);
  EXPECT_EQ(a.running(), 1);
}

TEST(Admission, AForcedStopDropsEveryWaiter) {
  Admission a({.max_running = 1, .max_queued = 5});
  Call c[3];
  for (Call& call : c) a.Enter(&call);
  a.DropAll({grpc::StatusCode::CANCELLED, "context canceled"});
  EXPECT_FALSE(c[0].dropped);
  EXPECT_EQ(c[1].dropped->error_message(), "context canceled");
  EXPECT_EQ(c[2].dropped->error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(a.queued(), 0);
}

TEST(Admission, NoBoundRunsEverything) {
  Admission a({});
  std::vector<Call> calls(100);
  for (Call& c : calls) a.Enter(&c);
  EXPECT_EQ(a.running(), 100);
  for (const Call& c : calls) EXPECT_TRUE(c.started);
}

// An operation that notes what the turns did with it.
struct Op : VmTurns::Waiter {
  void Go() override { went = true; }
  void Drop(const grpc::Status& s) override { dropped = s; }
  bool went = false;
  std::optional<grpc::Status> dropped;
};

// One operation per VM at a time, the others of that VM in arrival order; other VMs (and
// operations that name none) never wait for it.
TEST(VmTurns, OneOperationPerVmInArrivalOrder) {
  VmTurns turns;
  Op a1, a2, a3, b1, none;
  turns.Enter("a", &a1);
  turns.Enter("a", &a2);
  turns.Enter("a", &a3);
  turns.Enter("b", &b1);
  turns.Enter("", &none);
  EXPECT_TRUE(a1.went && b1.went && none.went);
  EXPECT_FALSE(a2.went || a3.went);
  EXPECT_EQ(turns.waiting(), 2);
  turns.Leave("a");
  EXPECT_TRUE(a2.went);
  EXPECT_FALSE(a3.went);
  turns.Leave("a");
  EXPECT_TRUE(a3.went);
  turns.Leave("a");
  turns.Leave("b");
  EXPECT_EQ(turns.waiting(), 0);
  Op again;
  turns.Enter("a", &again);  // the VM is free again
  EXPECT_TRUE(again.went);
}

// A waiting operation whose callers gave up leaves its line without a trace; a stop drops every
// waiting one and refuses what comes; past the bound an operation is refused at once.
TEST(VmTurns, LeavingTheLineStoppingAndTheBound) {
  VmTurns* self = nullptr;
  VmTurns turns([&self](int lane) { return self->waiting(lane) < 2; });
  self = &turns;
  Op first, gives_up, next, over;
  turns.Enter("a", &first);
  turns.Enter("a", &gives_up);
  turns.Enter("a", &next);
  turns.Enter("a", &over);
  ASSERT_TRUE(over.dropped);
  EXPECT_EQ(over.dropped->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(turns.Withdraw(&gives_up, grpc::Status::CANCELLED));
  EXPECT_FALSE(turns.Withdraw(&first, grpc::Status::CANCELLED));  // it has its turn
  turns.Leave("a");
  EXPECT_TRUE(next.went);
  EXPECT_FALSE(gives_up.went);
  Op waiting, late;
  turns.Enter("a", &waiting);
  turns.Close({grpc::StatusCode::UNAVAILABLE, "the agent is stopping"});
  ASSERT_TRUE(waiting.dropped);
  EXPECT_EQ(waiting.dropped->error_message(), "the agent is stopping");
  turns.Enter("b", &late);
  ASSERT_TRUE(late.dropped);
  EXPECT_FALSE(late.went);
}

// A name the host does not know may be a VM being made: its operation waits until the makings
// that came before it have ended (holding or waiting for their turn), then takes its own line;
// makings after it, and operations on known VMs, do not hold it.
TEST(VmTurns, AnUnknownNameWaitsForTheMakingsBeforeIt) {
  using Kind = VmTurns::Kind;
  VmTurns turns;
  Op make_a, make_b, make_b2, by_name, known, make_c, second_name;
  turns.Enter("a", &make_a, Kind::kMaker);
  turns.Enter("b", &make_b, Kind::kMaker);
  turns.Enter("b", &make_b2, Kind::kMaker);  // waits for its VM
  turns.Enter("domain vm9", &by_name, Kind::kAfterMakers);
  turns.Enter("k", &known, Kind::kPlain);
  turns.Enter("c", &make_c, Kind::kMaker);
  EXPECT_TRUE(make_a.went && make_b.went && known.went && make_c.went);
  EXPECT_FALSE(make_b2.went || by_name.went);
  EXPECT_EQ(turns.waiting(), 2);
  turns.Leave("a");
  EXPECT_FALSE(by_name.went);
  turns.Leave("b");  // make_b2 has its turn now: still before it
  EXPECT_TRUE(make_b2.went);
  EXPECT_FALSE(by_name.went);
  // The last making before it ends.
  turns.Leave("b");
  EXPECT_TRUE(by_name.went) << "make_c came after it";
  EXPECT_EQ(turns.waiting(), 0);
  // With no making left, its own line still holds: another call on the name waits for it.
  turns.Leave("c");
  turns.Enter("domain vm9", &second_name, Kind::kAfterMakers);
  EXPECT_FALSE(second_name.went);
  turns.Leave("domain vm9");
  EXPECT_TRUE(second_name.went);
  // A waiting one leaves at its caller's will, and a stop drops it.
  Op make_d, waits, gone;
  turns.Enter("d", &make_d, Kind::kMaker);
  turns.Enter("domain x", &waits, Kind::kAfterMakers);
  EXPECT_TRUE(turns.Withdraw(&waits, grpc::Status::CANCELLED));
  EXPECT_FALSE(waits.went);
  turns.Enter("domain y", &gone, Kind::kAfterMakers);
  turns.Close({grpc::StatusCode::UNAVAILABLE, "the agent is stopping"});
  ASSERT_TRUE(gone.dropped);
  EXPECT_EQ(turns.waiting(), 0);
}

// An operation that takes its turn, then its place in its lane.
struct Both : VmTurns::Waiter, Admission::Waiter {
  explicit Both(Admission& a) : admission(a) {}
  void Go() override { admission.Enter(this); }
  bool Start() override { return started = true; }
  void Drop(const grpc::Status& s) override { dropped = s; }
  Admission& admission;
  bool started = false;
  std::optional<grpc::Status> dropped;
};

// Lanes and a VM line wired as the server wires them: in each lane, the operations waiting for
// their VM and for a place together are at most its max_queued.
struct Lanes {
  explicit Lanes(Admission::Limits script, Admission::Limits power)
      : lanes{Admission(script), Admission(power)},
        turns([this](int lane) { return lanes[lane].HasRoom(turns.waiting(lane)); }) {
    for (int i = 0; i < kLanes; ++i) lanes[i].CountAlso([this, i] { return turns.waiting(i); });
  }
  Admission& of(Lane lane) { return lanes[static_cast<int>(lane)]; }
  void Enter(const std::string& vm, Both* op, Lane lane) {
    turns.Enter(vm, op, VmTurns::Kind::kPlain, static_cast<int>(lane));
  }
  std::array<Admission, kLanes> lanes;
  VmTurns turns;
};

// The VM line and the place line share one bound: with one place and a bound of 2, one call
// runs, and of four more (two behind its VM, two on other VMs needing a place) two wait.
TEST(VmTurns, BothLinesTogetherHoldTheBound) {
  Lanes l({.max_running = 1, .max_queued = 2}, {.max_running = 1, .max_queued = 2});
  Admission& admission = l.of(Lane::kScript);
  Both runs(admission), behind1(admission), behind2(admission), other1(admission),
      other2(admission);
  l.Enter("a", &runs, Lane::kScript);
  l.Enter("a", &behind1, Lane::kScript);
  l.Enter("b", &other1, Lane::kScript);  // its turn at once; it waits for the place
  l.Enter("a", &behind2, Lane::kScript);
  l.Enter("c", &other2, Lane::kScript);
  EXPECT_TRUE(runs.started);
  int waiting = 0, refused = 0;
  for (Both* b : {&behind1, &behind2, &other1, &other2}) {
    waiting += !b->started && !b->dropped;
    refused += b->dropped && b->dropped->error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED;
  }
  EXPECT_EQ(waiting, 2);
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(l.turns.waiting() + admission.queued(), 2);
}

// A full script lane, its queue full too, neither delays nor refuses a power call on another VM;
// a power call on the VM whose script runs still waits for that VM, within the power lane's
// bound; each lane hands its places on to its own waiters only.
TEST(VmTurns, PowerCallsNeverWaitForAPlaceBehindScripts) {
  Lanes l({.max_running = 1, .max_queued = 1}, {.max_running = 1, .max_queued = 1});
  Admission& scripts = l.of(Lane::kScript);
  Admission& power = l.of(Lane::kPower);
  Both create(scripts), queued_create(scripts), refused_create(scripts);
  l.Enter("a", &create, Lane::kScript);
  l.Enter("b", &queued_create, Lane::kScript);
  l.Enter("c", &refused_create, Lane::kScript);
  ASSERT_TRUE(create.started);
  EXPECT_FALSE(queued_create.started || queued_create.dropped);
  ASSERT_TRUE(refused_create.dropped);

  Both reset(power);
  l.Enter("d", &reset, Lane::kPower);
  EXPECT_TRUE(reset.started) << "a full script lane held a power call";
  Both reset_a(power), reset_e(power);
  l.Enter("a", &reset_a, Lane::kPower);  // behind the CreateVM of its VM
  EXPECT_FALSE(reset_a.started || reset_a.dropped);
  EXPECT_EQ(l.turns.waiting(static_cast<int>(Lane::kPower)), 1);
  l.Enter("e", &reset_e, Lane::kPower);  // the power lane's one waiting place is taken
  ASSERT_TRUE(reset_e.dropped);
  EXPECT_EQ(reset_e.dropped->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

  power.Leave();  // the first reset ends: nobody of its lane waits for a place
  EXPECT_FALSE(queued_create.started);
  scripts.Leave();  // the CreateVM ends: its place goes to the next script, its VM to the reset
  l.turns.Leave("a");
  EXPECT_TRUE(queued_create.started);
  EXPECT_TRUE(reset_a.started);
  EXPECT_EQ(scripts.running(), 1);
  EXPECT_EQ(power.running(), 1);
}

}  // namespace
}  // namespace brantix::calls
