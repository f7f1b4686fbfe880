#include "pkg/calls/joins.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace brantix::calls {
namespace {

struct Op {
  std::string id;
  const std::string& identity() const { return id; }
};

using Joined = Joins<Op>;
using Verdict = Joined::Verdict;
using Tried = Joined::Tried;

// One registry with its replay cache, and the operations its calls made.
struct Registry {
  ReplayCache replay{{}};
  Joined joins{replay};
  std::vector<std::shared_ptr<Op>> made;

  // A call for `identity` under `key`, whose joins go as `tried` says.
  Joined::Decision Call(const std::string& identity, const std::string& key,
                        Tried tried = Tried::kJoined) {
    return joins.Enter(
        identity, key, [&](const std::shared_ptr<Op>&) { return tried; },
        [&] {
          made.push_back(std::make_shared<Op>(Op{identity}));
          return made.back();
        });
  }
};

TEST(Joins, IdenticalRequestsShareOneOperationUntilItEnds) {
  Registry r;
  Joined::Decision first = r.Call("start vm1", "");
  ASSERT_EQ(first.verdict, Verdict::kNew);
  Joined::Decision second = r.Call("start vm1", "");
  EXPECT_EQ(second.verdict, Verdict::kJoined);
  EXPECT_EQ(second.op, first.op);
  EXPECT_EQ(r.Call("start vm2", "").verdict, Verdict::kNew);
  EXPECT_EQ(r.Call("start vm1", "", Tried::kFull).verdict, Verdict::kFull);
  // One that has just ended (not yet forgotten) is not joined: a new one runs.
  Joined::Decision after = r.Call("start vm1", "", Tried::kEnded);
  EXPECT_EQ(after.verdict, Verdict::kNew);
  EXPECT_NE(after.op, first.op);
  // The old one forgotten late leaves the new one in place.
  r.joins.Forget(first.op.get());
  EXPECT_EQ(r.Call("start vm1", "").op, after.op);
  r.joins.Forget(after.op.get());
  EXPECT_EQ(r.Call("start vm1", "").verdict, Verdict::kNew);
  EXPECT_EQ(r.made.size(), 4u);
}

TEST(Joins, AKeyBelongsToOneRequest) {
  Registry r;
  Joined::Decision first = r.Call("create a", "k1");
  ASSERT_EQ(first.verdict, Verdict::kNew);
  // In progress: the same request under the key joins it, another is refused.
  EXPECT_EQ(r.Call("create a", "k1").op, first.op);
  EXPECT_EQ(r.Call("create b", "k1").verdict, Verdict::kTaken);
  // A call without a key joins by identity and takes no key.
  EXPECT_EQ(r.Call("create a", "").op, first.op);
  // Another key joining the same run holds the run too.
  EXPECT_EQ(r.Call("create a", "k2").op, first.op);
  EXPECT_EQ(r.Call("create b", "k2").verdict, Verdict::kTaken);

  // Ended, its answer kept and the operation forgotten: the key gives the answer again.
  r.replay.Put("k1", "create a", {.code = 0, .message = "", .response = "done", .call_id = "c1"});
  r.joins.Forget(first.op.get());
  Joined::Decision again = r.Call("create a", "k1");
  ASSERT_EQ(again.verdict, Verdict::kReplayed);
  EXPECT_EQ(again.kept->response.str(), "done");
  EXPECT_EQ(again.kept->call_id, "c1");
  EXPECT_EQ(r.Call("create b", "k1").verdict, Verdict::kTaken);
  // Its other key kept no answer: the request runs again.
  EXPECT_EQ(r.Call("create b", "k2").verdict, Verdict::kNew);
}

TEST(Joins, ForEachSeesWhatIsInProgress) {
  Registry r;
  r.Call("a", "");
  r.Call("b", "k");
  r.Call("a", "");
  std::vector<std::string> seen;
  r.joins.ForEach([&](Op& op) { seen.push_back(op.id); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  r.joins.Forget(r.made[0].get());
  seen.clear();
  r.joins.ForEach([&](Op& op) { seen.push_back(op.id); });
  EXPECT_EQ(seen, (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace brantix::calls
