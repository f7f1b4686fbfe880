#include "pkg/sys/limits.h"

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "testing/tempdir.h"

namespace brantix::sys {
namespace {

TEST(Limits, TheLeastAlongTheCgroupPathLessWhatItHoldsNow) {
  testing::TempDir dir;
  // cgroup v2: the service's own limit is looser than its parent's.
  dir.WriteFile("v2/system.slice/pids.max", "300\n");
  dir.WriteFile("v2/system.slice/brantix.service/pids.max", "max\n");
  dir.WriteFile("v2/system.slice/brantix.service/pids.current", "12\n");
  dir.WriteFile("v2/system.slice/brantix.service/memory.max", "1073741824\n");
  dir.WriteFile("v2/memory.max", "max\n");
  std::string v2 = dir.WriteFile("cgroup.v2", "0::/system.slice/brantix.service\n");
  Limits l = ReadLimits(dir.Join("v2"), v2);
  EXPECT_GT(l.descriptors, 0u);
  ASSERT_TRUE(l.tasks.has_value());
  EXPECT_LE(*l.tasks, 288u);
  ASSERT_TRUE(l.memory.has_value());
  EXPECT_EQ(*l.memory, 1073741824u);

  // cgroup v1: controllers of their own; "no limit" is a huge number there.
  dir.WriteFile("v1/pids/agent/pids.max", "300\n");
  dir.WriteFile("v1/pids/agent/pids.current", "0\n");
  dir.WriteFile("v1/memory/agent/memory.limit_in_bytes", "9223372036854771712\n");
  std::string v1 = dir.WriteFile("cgroup.v1", "8:pids:/agent\n4:memory:/agent\n0::/\n");
  l = ReadLimits(dir.Join("v1"), v1);
  ASSERT_TRUE(l.tasks.has_value());
  EXPECT_LE(*l.tasks, 300u);
  EXPECT_FALSE(l.memory.has_value());

  // Nothing readable: no bound but the descriptors.
  l = ReadLimits(dir.Join("none"), dir.Join("missing"));
  EXPECT_GT(l.descriptors, 0u);
  EXPECT_FALSE(l.memory.has_value());
}

}  // namespace
}  // namespace brantix::sys
