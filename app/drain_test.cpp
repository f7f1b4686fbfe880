#include "app/drain.h"

#include "gtest/gtest.h"
#include "testing/tempdir.h"

namespace brantix::app {
namespace {

// The drain is kept across a restart; a kept state that cannot be read drains nothing; a drain
// that cannot be kept changes nothing.
TEST(DrainState, KeptReadBackAndRefusedWhenItCannotBeKept) {
  testing::TempDir dir;
  const std::string file = dir.Join("state/drain");
  {
    DrainState none(file);
    EXPECT_TRUE(none.Load().ok());  // no file yet
    EXPECT_EQ(none.Refusal(), "");
    absl::StatusOr<brantix::v1::Drain> on = none.Set(true, "kernel update", 1000);
    ASSERT_TRUE(on.ok()) << on.status();
    EXPECT_EQ(on->since_unix(), 1000);
    // Asked again, with another reason: the start stays.
    on = none.Set(true, "kernel 6.1.70", 2000);
    ASSERT_TRUE(on.ok());
    EXPECT_EQ(on->since_unix(), 1000);
    EXPECT_EQ(none.Refusal(), "host is draining: kernel 6.1.70");
  }
  DrainState restarted(file);
  ASSERT_TRUE(restarted.Load().ok());
  EXPECT_TRUE(restarted.Now().on());
  EXPECT_EQ(restarted.Now().reason(), "kernel 6.1.70");
  EXPECT_EQ(restarted.Now().source(), "operator");
  ASSERT_TRUE(restarted.Set(false, "", 3000).ok());
  DrainState off(file);
  ASSERT_TRUE(off.Load().ok());
  EXPECT_FALSE(off.Now().on());

  dir.WriteFile("state/drain", "{\"on\": tru");
  DrainState broken(file);
  EXPECT_FALSE(broken.Load().ok());
  EXPECT_FALSE(broken.Now().on());

  // A file where the folder should be: the drain cannot be kept, and is not in force.
  dir.WriteFile("blocked", "");
  DrainState unkept(dir.Join("blocked/drain"));
  EXPECT_FALSE(unkept.Set(true, "x", 1).ok());
  EXPECT_FALSE(unkept.Now().on());
  EXPECT_EQ(unkept.Refusal(), "");
}

}  // namespace
}  // namespace brantix::app
