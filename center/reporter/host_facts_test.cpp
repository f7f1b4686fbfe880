/*
 * Runs the fact readers against real temporary folders, written sample files and a read that hangs
 * on purpose. The pool test compares ReadPool with a direct statvfs call, then uses a fake clock
 * to reach the time limit without really waiting. The huge-page and processor tests build small
 * trees and texts shaped like sysfs and /proc/cpuinfo, mixing good entries with ones that must be
 * left out.
 */
#include "center/reporter/host_facts.h"

#include <sys/statvfs.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/fake_clock.h"
#include "testing/tempdir.h"

namespace brantix::reporter {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(PlacementFacts, PoolIsWhatStatvfsSaysAndAHungFileSystemIsNotWaitedFor) {
  testing::TempDir dir;
  DiskReader reader({.read = PoolBytes, .max_stuck = 1});
  absl::StatusOr<PoolSpace> pool = ReadPool(reader, ctx::Background(), dir.path(), 5s);
  ASSERT_TRUE(pool.ok()) << pool.status();
  struct statvfs fs {};
  ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
  const double total = static_cast<double>(fs.f_blocks) * fs.f_frsize;
  const double free = static_cast<double>(fs.f_bavail) * fs.f_frsize;
  // The total must match exactly, but the free space may move between the two statvfs calls when
  // something else writes to the disk, hence the margin of one percent of the total.
  EXPECT_EQ(static_cast<double>(pool->total_bytes), total);
  EXPECT_NEAR(static_cast<double>(pool->free_bytes), free, total / 100);

  // The text made in PoolBytes must come through the reader and ReadPool unchanged.
  EXPECT_EQ(ReadPool(reader, ctx::Background(), dir.Join("none"), 5s).status().message(),
            "statvfs " + dir.Join("none") + ": no such file or directory");

  // A file system that does not answer: the query fails at its limit, and the next one at once.
  // (What the read waits on is shared with it: its thread, left behind, may outlive the test.)
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
  };
  auto held = std::make_shared<Held>();
  DiskReader hung(
      {.read = [held](const std::string&, std::string_view) -> absl::StatusOr<uint64_t> {
         std::unique_lock lock(held->mu);
         // Tells the test that the read has really begun. The wait below then holds it until
         // `release` is set.
         held->entered = true;
         held->cv.notify_all();
         held->cv.wait(lock, [&] { return held->release; });
         return 1;
       },
       .max_stuck = 1});
  testing::FakeClock clock;
  ctx::CtxPtr root = ctx::Root(clock);
  absl::Status first;
  // ReadPool blocks until its limit passes, so it needs a thread of its own while the test moves
  // the clock. `first` is looked at only after the join.
  std::thread t([&] { first = ReadPool(hung, root, "/pool", 5s).status(); });
  {
    std::unique_lock lock(held->mu);
    // Advancing the clock before the read is under way could let the query start its 5 s from the
    // later time, and then nothing would end it.
    held->cv.wait(lock, [&] { return held->entered; });
  }
  clock.Advance(5s);
  t.join();
  EXPECT_EQ(first.message(), "reading /pool took longer than 5 s");
  // The read given up on still sits in its wait, which uses up the one stuck read that max_stuck
  // allows.
  EXPECT_EQ(hung.stuck(), 1);
  // The clock is not advanced again, so this call can return only by refusing at once, not by
  // reaching its limit.
  EXPECT_EQ(ReadPool(hung, root, "/pool", 5s).status().message(), "a read of /pool is still stuck");
  std::lock_guard lock(held->mu);
  // Lets the thread left behind finish its read instead of waiting forever.
  held->release = true;
  held->cv.notify_all();
}

TEST(PlacementFacts, HugePagesByNodeAndSize) {
  testing::TempDir dir;
  auto pages = [&](const std::string& at, const std::string& total, const std::string& free) {
    dir.WriteFile(at + "/nr_hugepages", total);
    dir.WriteFile(at + "/free_hugepages", free);
  };
  // Written out of order on purpose. As text, "1048576" sorts before "2048" and "node10" before
  // "node2", so the expected list holds only if both are compared as numbers.
  pages("node1/hugepages/hugepages-2048kB", "512\n", "100\n");
  pages("node0/hugepages/hugepages-1048576kB", "4\n", "4\n");
  pages("node0/hugepages/hugepages-2048kB", "1024\n", "0\n");
  pages("node10/hugepages/hugepages-2048kB", "0\n", "0\n");
  // "odd" is not a number, so the total has no value and the entry goes, although its free count
  // reads well.
  pages("node2/hugepages/hugepages-2048kB", "odd\n", "0\n");    // left out
  dir.WriteFile("node3/cpumap", "ff\n");                        // no huge pages at all
  dir.WriteFile("possible", "0-3\n");                           // not a node
  // The name passes the prefix and suffix check, but the count files cannot be opened beneath a
  // plain file.
  dir.WriteFile("node0/hugepages/hugepages-64kB", "a file\n");  // not a folder: left out
  EXPECT_THAT(ReadHugePages(dir.path()),
              ElementsAre(HugePages{.node = 0, .size_kib = 2048, .total = 1024, .free = 0},
                          HugePages{.node = 0, .size_kib = 1048576, .total = 4, .free = 4},
                          HugePages{.node = 1, .size_kib = 2048, .total = 512, .free = 100},
                          HugePages{.node = 10, .size_kib = 2048, .total = 0, .free = 0}));
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_THAT(ReadHugePages(dir.Join("missing")), ::testing::IsEmpty());
}

TEST(PlacementFacts, TheFirstProcessorsModelAndFlags) {
  testing::TempDir dir;
  // The two spaces between "vme" and "vmx" check that no empty flag comes out, and the "bugs" line
  // that other keys are passed over.
  std::string x86 =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) Gold 6338 CPU @ "
      "2.00GHz\nflags\t\t: fpu vme  vmx avx2\nbugs\t\t: spectre_v1\n\n";
  // Another model and a shorter flag list, so that values taken from the second processor would
  // show up in the results.
  std::string second = "processor\t: 1\nmodel name\t: Other\nflags\t\t: fpu\n\n";
  std::string model;
  std::vector<std::string> flags;
  ASSERT_TRUE(ReadCpuIdentity(dir.WriteFile("x86", x86 + second), &model, &flags).ok());
  EXPECT_EQ(model, "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz");
  EXPECT_THAT(flags, ElementsAre("fpu", "vme", "vmx", "avx2"));
  // An ARM kernel names no model and calls the flags "Features".
  ASSERT_TRUE(ReadCpuIdentity(dir.WriteFile("arm",
                                            "processor\t: 0\nBogoMIPS\t: 50.00\n"
                                            "Features\t: fp asimd\n\nprocessor\t: 1\n"),
                              &model, &flags)
                  .ok());
  // `model` still held the Xeon name before this call, so an empty string shows that old output is
  // cleared even when the file names no model.
  EXPECT_EQ(model, "");
  EXPECT_THAT(flags, ElementsAre("fp", "asimd"));
  EXPECT_THAT(ReadCpuIdentity(dir.Join("none"), &model, &flags).message(),
              HasSubstr("no such file or directory"));
  // This machine's own file reads, whatever it says.
  EXPECT_TRUE(ReadCpuIdentity("/proc/cpuinfo", &model, &flags).ok());
}

}  // namespace
}  // namespace brantix::reporter
