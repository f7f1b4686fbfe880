#include "pkg/logx/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/tempdir.h"

namespace brantix::logx {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using SysClock = std::chrono::system_clock;

constexpr int64_t kLimit = 104857600;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

SysClock::time_point At(int64_t unix_ms) {
  return SysClock::time_point(std::chrono::milliseconds(unix_ms));
}

TEST(Rotate, BackupNamesCarryTheUtcTime) {
  EXPECT_EQ(RotatingWriter::BackupName("/var/log/agent.log", At(1741054830123)),
            "/var/log/agent-2025-03-04T02-20-30.123.log");
  EXPECT_EQ(RotatingWriter::BackupName("/d/noext", At(1741054830005)),
            "/d/noext-2025-03-04T02-20-30.005");
  EXPECT_EQ(RotatingWriter::BackupName("/d/a.b.txt", At(0)), "/d/a.b-1970-01-01T00-00-00.000.txt");
}

TEST(Rotate, CreatesDirectoriesAndFileWithTheirModesOnTheFirstWrite) {
  testing::TempDir dir;
  mode_t old = umask(022);
  std::string path = dir.Join("a/b/agent.log");
  RotatingWriter w({.filename = path});
  EXPECT_FALSE(fs::exists(path));  // nothing before the first entry
  ASSERT_TRUE(w.Write("one\n").ok());
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(dir.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Rotate, AppendsAcrossRestarts) {
  testing::TempDir dir;
  std::string path = dir.Join("agent.log");
  {
    RotatingWriter w({.filename = path});
    ASSERT_TRUE(w.Write("one\n").ok());
  }
  {
    RotatingWriter w({.filename = path});
    ASSERT_TRUE(w.Write("two\n").ok());
  }
  EXPECT_EQ(testing::ReadFile(path), "one\ntwo\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"agent.log"});
}

TEST(Rotate, MovesTheFileAsideBeforeAWriteThatWouldPassTheLimit) {
  testing::TempDir dir;
  std::string path = dir.Join("agent.log");
  // A sparse file just under the limit; the first entry still fits, the second does not.
  ASSERT_EQ(truncate(dir.WriteFile("agent.log", "", 0640).c_str(), kLimit - 10), 0);
  RotatingWriter w({.filename = path, .now = [] { return At(1741054830123); }});
  ASSERT_TRUE(w.Write("12345\n").ok());  // size + 6 < limit: appended
  EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(kLimit - 4));
  ASSERT_TRUE(w.Write("abcdefgh\n").ok());
  w.WaitForCleanup();
  EXPECT_EQ(testing::ReadFile(path), "abcdefgh\n");
  EXPECT_EQ(fs::file_size(dir.Join("agent-2025-03-04T02-20-30.123.log")),
            static_cast<uintmax_t>(kLimit - 4));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the old file's permissions
}

// A batch of lines goes out in as few writes as the limit allows, and still only whole lines in
// each file, none past the limit, none lost, in order.
TEST(Rotate, ABatchIsSplitBetweenFilesAtLineBoundaries) {
  testing::TempDir dir;
  std::atomic<int64_t> ms{1000};  // the cleanup reads the time too
  RotatingWriter w(
      {.filename = dir.Join("agent.log"), .max_size = 12, .now = [&] { return At(ms += 1000); }});
  ASSERT_TRUE(w.WriteLines("aaaa\nbbbb\ncccc\ndd\neeeeeeeeeee\nf\n").ok());
  w.WaitForCleanup();
  std::string all;
  for (const std::string& name : Names(dir.path())) {
    std::string text = testing::ReadFile(dir.Join(name));
    EXPECT_LE(text.size(), 12u) << name;
    EXPECT_EQ(text.back(), '\n') << name;
    // Files sort by their time, the current one (no time in its name) last.
    if (name != "agent.log") all += text;
  }
  all += testing::ReadFile(dir.Join("agent.log"));
  EXPECT_EQ(all, "aaaa\nbbbb\ncccc\ndd\neeeeeeeeeee\nf\n");
  EXPECT_EQ(testing::ReadFile(dir.Join("agent.log")), "f\n");
  EXPECT_EQ(Names(dir.path()).size(), 4u);  // 2 lines, 2, 1 (exactly the limit), 1
}

TEST(Rotate, AnExistingFileThatTheFirstEntryWouldFillIsRotatedFirst) {
  testing::TempDir dir;
  std::string path = dir.Join("agent.log");
  ASSERT_EQ(truncate(dir.WriteFile("agent.log", "").c_str(), kLimit - 6), 0);
  RotatingWriter w({.filename = path, .now = [] { return At(1000); }});
  ASSERT_TRUE(w.Write("12345\n").ok());  // size + 6 == limit: not below it
  EXPECT_EQ(testing::ReadFile(path), "12345\n");
  EXPECT_TRUE(fs::exists(dir.Join("agent-1970-01-01T00-00-01.000.log")));
}

// Rotation moves aside only a regular file: through a symbolic link, the file it names (the
// link stays and names the new file); never the link itself, a device or a FIFO.
TEST(Rotate, ThroughALinkTheFileItNamesIsRotated) {
  testing::TempDir dir;
  std::string real = dir.Join("real/agent.log");
  ASSERT_EQ(truncate(dir.WriteFile("real/agent.log", "").c_str(), kLimit - 6), 0);
  std::string link = dir.Join("agent.log");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  RotatingWriter w({.filename = link, .now = [] { return At(1000); }});
  ASSERT_TRUE(w.Write("12345\n").ok());
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testing::ReadFile(real), "12345\n");
  EXPECT_TRUE(fs::exists(dir.Join("real/agent-1970-01-01T00-00-01.000.log")));
}

TEST(Rotate, LogPathsThatAreNoRegularFilesAreRefused) {
  testing::TempDir dir;
  std::string fifo = dir.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string to_dev = dir.Join("to-null");
  ASSERT_EQ(symlink("/dev/null", to_dev.c_str()), 0);
  for (const std::string& bad : {std::string("/dev/null"), fifo, dir.path(), to_dev}) {
    absl::Status s = CheckLogPath(bad);
    EXPECT_EQ(s.code(), absl::StatusCode::kFailedPrecondition) << bad;
    EXPECT_THAT(std::string(s.message()), HasSubstr("to log to standard output, write file = "
                                                    "\"stdout\""));
  }
  EXPECT_TRUE(CheckLogPath(dir.Join("not-yet.log")).ok());
  EXPECT_TRUE(CheckLogPath(dir.WriteFile("there.log", "x")).ok());
  // A FIFO put in the file's place later is not opened (nor waited on): the entry fails.
  std::string path = dir.Join("later.log");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  RotatingWriter w({.filename = path});
  absl::Status s = w.Write("x\n");
  EXPECT_THAT(std::string(s.message()), HasSubstr("not a regular file"));
}

TEST(Rotate, RefusesAnEntryLongerThanTheLimit) {
  testing::TempDir dir;
  RotatingWriter w({.filename = dir.Join("agent.log"), .max_size = 8});
  absl::Status s = w.Write("123456789");
  EXPECT_EQ(s.message(), "write length 9 exceeds maximum file size 8");
  EXPECT_TRUE(w.Write("12345678").ok());
}

TEST(Rotate, CleanupKeepsSevenNewestAndNothingOlderThanThirtyDays) {
  testing::TempDir dir;
  const int64_t now_ms = 1741054830000;  // 2025-03-04T02:20:30Z
  const int64_t day = 86400000;
  // Nine old files from 1 to 9 hours ago, one 40 days old, and files that only look similar.
  for (int h = 1; h <= 9; ++h) {
    dir.WriteFile(
        fs::path(RotatingWriter::BackupName(dir.Join("agent.log"), At(now_ms - h * 3600000)))
            .filename()
            .string(),
        "x");
  }
  std::string ancient =
      fs::path(RotatingWriter::BackupName(dir.Join("agent.log"), At(now_ms - 40 * day)))
          .filename()
          .string();
  dir.WriteFile(ancient, "x");
  dir.WriteFile("agent-not-a-time.log", "x");
  dir.WriteFile("other-2025-03-04T00-00-00.000.log", "x");
  dir.WriteFile("agent.log", "current\n");

  RotatingWriter w(
      {.filename = dir.Join("agent.log"), .max_size = 10, .now = [&] { return At(now_ms); }});
  ASSERT_TRUE(w.Write("new entry\n").ok());  // rotates: now ten backups
  w.WaitForCleanup();
  auto names = Names(dir.path());
  int backups = 0;
  for (const auto& n : names) backups += n.rfind("agent-2025", 0) == 0;
  EXPECT_EQ(backups, 7);
  EXPECT_FALSE(fs::exists(dir.Join(ancient)));
  EXPECT_TRUE(fs::exists(dir.Join("agent-2025-03-04T02-20-30.000.log")));  // the one just made
  EXPECT_TRUE(fs::exists(dir.Join("agent-2025-03-03T20-20-30.000.log")));  // 6 h ago: 7th newest
  EXPECT_FALSE(fs::exists(dir.Join("agent-2025-03-03T19-20-30.000.log")));
  EXPECT_TRUE(fs::exists(dir.Join("agent-not-a-time.log")));
  EXPECT_TRUE(fs::exists(dir.Join("other-2025-03-04T00-00-00.000.log")));
}

TEST(Rotate, ACleanupDropsBackupsPastTheAgeEvenWithFewFiles) {
  testing::TempDir dir;
  const int64_t now_ms = 1741054830000;
  std::string old =
      fs::path(RotatingWriter::BackupName(dir.Join("a.log"), At(now_ms - 31LL * 86400000)))
          .filename()
          .string();
  dir.WriteFile(old, "x");
  RotatingWriter w({.filename = dir.Join("a.log"), .now = [&] { return At(now_ms); }});
  ASSERT_TRUE(w.Write("x\n").ok());  // first open runs a clean-up
  w.WaitForCleanup();
  EXPECT_FALSE(fs::exists(dir.Join(old)));
}

}  // namespace
}  // namespace brantix::logx

namespace brantix::logx {
namespace {

// An outside rotation tool moves the file away (then sends SIGHUP), or someone deletes it: the
// writer goes on in a new file at the path, noticing by itself at most a second later.
TEST(Rotate, AFileMovedAwayOrDeletedIsContinuedAtThePath) {
  testing::TempDir dir;
  std::string path = dir.Join("agent.log");
  // Read by the writer's clean-up thread too.
  std::atomic<int64_t> now_ms{1741054830000};
  RotatingWriter w({.filename = path, .now = [&] { return At(now_ms.load()); }});
  ASSERT_TRUE(w.Write("one\n").ok());
  fs::rename(path, dir.Join("agent.log.1"));
  ASSERT_TRUE(w.Write("two\n").ok());  // within the second: still the moved file
  w.Reopen();
  ASSERT_TRUE(w.Write("three\n").ok());
  EXPECT_EQ(testing::ReadFile(dir.Join("agent.log.1")), "one\ntwo\n");
  EXPECT_EQ(testing::ReadFile(path), "three\n");

  fs::remove(path);
  now_ms += 500;
  ASSERT_TRUE(w.Write("four\n").ok());  // looked less than a second ago: unseen
  now_ms += 600;
  ASSERT_TRUE(w.Write("five\n").ok());
  EXPECT_EQ(testing::ReadFile(path), "five\n");
}

// A write cut short (a full disk, here a pipe with little room left) leaves a torn line: the next
// entry starts on a line of its own.
TEST(Writers, TheLineAfterATornOneStartsOnItsOwn) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  auto drain = [&] {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  };
  int room = fcntl(p[1], F_GETPIPE_SZ);
  std::string filler(static_cast<size_t>(room) - 8192, 'f');
  ASSERT_EQ(write(p[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  FdWriter w(p[1]);
  // Longer than what is left, and than PIPE_BUF (smaller writes to a pipe are all or nothing).
  EXPECT_FALSE(w.Write(std::string(20000, 'x') + "\n").ok());
  std::string torn = drain();
  ASSERT_GT(torn.size(), filler.size());
  EXPECT_NE(torn.back(), '\n');
  ASSERT_TRUE(w.Write("{\"next\":1}\n").ok());
  ASSERT_TRUE(w.Write("{\"after\":2}\n").ok());
  EXPECT_EQ(drain(), "\n{\"next\":1}\n{\"after\":2}\n");
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace brantix::logx
