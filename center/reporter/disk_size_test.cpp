#include "center/reporter/disk_size.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_join.h"
#include "center/reporter/reporter.h"
#include "center/reporter/testing_domains.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/cmd_client/cmd_client.h"
#include "testing/fake_clock.h"
#include "testing/fake_runner.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace brantix::reporter {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Runs qemu-img; its standard output.
std::string QemuImg(const std::vector<std::string>& args) {
  cmd_client::ProcessRunner runner;
  cmd_client::Output out = runner.Run(ctx::Background(), 120s, "qemu-img", args, "qemu-img");
  EXPECT_TRUE(out.err.ok()) << out.err << " qemu-img " << absl::StrJoin(args, " ");
  return out.bytes;
}

// What `qemu-img info` says the virtual size is, in bytes, told the format.
uint64_t QemuImgSize(const std::string& path, const std::string& format) {
  std::string json = QemuImg({"info", "--force-share", "--output=json", "-f", format, path});
  size_t at = json.find("\"virtual-size\": ");
  if (at == std::string::npos) return 0;
  at += 16;
  uint64_t n = 0;
  EXPECT_TRUE(absl::SimpleAtoi(json.substr(at, json.find_first_of(",\n", at) - at), &n)) << json;
  return n;
}

// Images as qemu-img makes them, declared in the format a definition would give: the size read
// in-process equals qemu-img's own.
TEST(ReadVirtualSize, EqualsQemuImgForQcow2AndRawImages) {
  testing::TempDir dir;
  auto create = [&](const std::string& name, const std::vector<std::string>& options) {
    std::string path = dir.Join(name);
    std::vector<std::string> args = {"create", "-q"};
    args.insert(args.end(), options.begin(), options.end());
    // The size comes last; the path goes before it.
    args.insert(args.end() - 1, path);
    QemuImg(args);
    return path;
  };
  struct Case {
    std::string name, format, path;
  };
  std::vector<Case> cases;
  cases.push_back({"qcow2 v3", "qcow2", create("v3.qcow2", {"-f", "qcow2", "10G"})});
  cases.push_back({"qcow2 v2", "qcow2", create("v2.qcow2", {"-f", "qcow2", "-o", "compat=0.10", "3G"})});
  cases.push_back({"qcow2 with 2 MiB clusters", "qcow2",
                   create("big-clusters.qcow2", {"-f", "qcow2", "-o", "cluster_size=2M", "5G"})});
  cases.push_back({"qcow2 with extended L2 entries", "qcow2",
                   create("extl2.qcow2", {"-f", "qcow2", "-o", "extended_l2=on", "6G"})});
  // AES, not LUKS: LUKS set-up benchmarks its key derivation, which a busy machine can fail.
  cases.push_back({"encrypted qcow2", "qcow2",
                   create("aes.qcow2", {"--object", "secret,id=s0,data=pw", "-f", "qcow2", "-o",
                                        "encrypt.format=aes,encrypt.key-secret=s0", "1G"})});
  cases.push_back({"qcow2 with an external data file", "qcow2",
                   create("external.qcow2", {"-f", "qcow2", "-o",
                                             "data_file=" + dir.Join("external.data"), "2G"})});
  std::string base = create("base.qcow2", {"-f", "qcow2", "4G"});
  cases.push_back({"overlay", "qcow2",
                   create("overlay.qcow2", {"-f", "qcow2", "-b", base, "-F", "qcow2", "8G"})});
  std::string lost = create("lost-base.qcow2", {"-f", "qcow2", "4G"});
  cases.push_back({"overlay without its backing file", "qcow2",
                   create("orphan.qcow2", {"-f", "qcow2", "-b", lost, "-F", "qcow2", "9G"})});
  std::string resized = create("resized.qcow2", {"-f", "qcow2", "1G"});
  QemuImg({"resize", "-q", resized, "7G"});
  cases.push_back({"resized qcow2", "qcow2", resized});
  const std::string two_tib = create("2t.qcow2", {"-f", "qcow2", "2T"});
  cases.push_back({"2 TiB qcow2", "qcow2", two_tib});
  cases.push_back({"compressed zstd qcow2", "qcow2",
                   create("zstd.qcow2", {"-f", "qcow2", "-o", "compression_type=zstd", "3G"})});
  const std::string raw = create("disk.raw", {"-f", "raw", "1536M"});
  cases.push_back({"raw", "raw", raw});
  cases.push_back({"raw of an odd length", "raw", create("odd.raw", {"-f", "raw", "1000000"})});
  // A guest wrote a qcow2 header claiming 2 TiB at the start of its 64 MiB raw disk: the declared
  // format holds.
  std::string guest = create("guest.raw", {"-f", "raw", "64M"});
  {
    std::string header = testing::ReadFile(two_tib).substr(0, 512);
    int fd = open(guest.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, header.data(), header.size(), 0), 512);
    close(fd);
  }
  cases.push_back({"raw with a guest-written qcow2 header", "raw", guest});
  ASSERT_EQ(fs::remove(lost), true);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<uint64_t> got = ReadVirtualSize(c.path, c.format);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, QemuImgSize(c.path, c.format));
  }
  EXPECT_EQ(*ReadVirtualSize(guest, "raw"), uint64_t{64} << 20);
  EXPECT_EQ(*ReadVirtualSize(two_tib, "qcow2"), uint64_t{2} << 40);

  // A raw block device: its size, through BLKGETSIZE64 (where loop devices can be had).
  cmd_client::ProcessRunner runner;
  cmd_client::Output loop = runner.Run(ctx::Background(), 10s, "losetup",
                                       {"-f", "--show", raw}, "test");
  if (loop.err.ok()) {
    std::string dev = loop.bytes.substr(0, loop.bytes.find('\n'));
    absl::StatusOr<uint64_t> got = ReadVirtualSize(dev, "raw");
    runner.Run(ctx::Background(), 10s, "losetup", {"-d", dev}, "test");
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, uint64_t{1536} << 20);
  }
}

// Bytes that are not an image qemu would open as qcow2 are refused before any size is taken,
// each for its reason.
TEST(Qcow2VirtualSize, RefusesHeadersQemuRefuses) {
  // A valid version 3 header: 64 KiB clusters, 1 GiB, a refcount table of one cluster at
  // 64 KiB and an L1 table of 2 entries at 192 KiB, in a file of 256 KiB.
  std::string good(kQcow2HeaderBytes, '\0');
  constexpr uint64_t kFile = 256 << 10;
  auto put32 = [](std::string& h, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  auto put64 = [&](std::string& h, size_t at, uint64_t v) {
    put32(h, at, static_cast<uint32_t>(v >> 32));
    put32(h, at + 4, static_cast<uint32_t>(v));
  };
  put32(good, 0, 0x514649fb);
  put32(good, 4, 3);
  put32(good, 20, 16);
  put64(good, 24, uint64_t{1} << 30);
  put32(good, 36, 2);
  put64(good, 40, 192 << 10);
  put64(good, 48, 64 << 10);
  put32(good, 56, 1);
  put32(good, 96, 4);
  put32(good, 100, 104);
  ASSERT_EQ(*Qcow2VirtualSize(good, kFile), uint64_t{1} << 30);

  struct Case {
    const char* name;
    std::function<void(std::string&)> spoil;
    const char* why;
  } cases[] = {
      {"no magic", [&](std::string& h) { h[0] = 'X'; }, "no qcow2 magic"},
      {"version 4", [&](std::string& h) { put32(h, 4, 4); }, "version 4"},
      {"cut short", [](std::string& h) { h.resize(40); }, "header cut short"},
      {"cluster bits 8", [&](std::string& h) { put32(h, 20, 8); }, "cluster bits 8"},
      {"cluster bits 22", [&](std::string& h) { put32(h, 20, 22); }, "cluster bits 22"},
      {"header length 100", [&](std::string& h) { put32(h, 100, 100); }, "header length 100"},
      {"header past the cluster", [&](std::string& h) { put32(h, 20, 9), put32(h, 100, 600); },
       "header longer than a cluster"},
      {"refcount order 7", [&](std::string& h) { put32(h, 96, 7); }, "refcount order 7"},
      {"unknown feature", [&](std::string& h) { put64(h, 72, 0x40); },
       "unknown incompatible features 0x40"},
      {"compression type 2", [&](std::string& h) { put32(h, 100, 112), h[104] = 2; },
       "compression type 2"},
      {"zstd without its feature bit", [&](std::string& h) { put32(h, 100, 112), h[104] = 1; },
       "compression type 1"},
      {"encryption method 3", [&](std::string& h) { put32(h, 32, 3); }, "encryption method 3"},
      {"L1 table too small", [&](std::string& h) { put64(h, 24, uint64_t{1} << 40); },
       "L1 table too small"},
      {"L1 table too large", [&](std::string& h) { put32(h, 36, 5u << 20); }, "L1 table too large"},
      {"L1 table off its cluster", [&](std::string& h) { put64(h, 40, (192 << 10) + 8); },
       "L1 table offset 196616 not aligned to a cluster"},
      {"L1 table past the end", [&](std::string& h) { put64(h, 40, 256 << 10); },
       "L1 table beyond the end of the file"},
      {"refcount table off its cluster", [&](std::string& h) { put64(h, 48, 512); },
       "refcount table offset 512 not aligned to a cluster"},
      {"refcount table past the end", [&](std::string& h) { put32(h, 56, 4); },
       "refcount table beyond the end of the file"},
      {"no refcount table", [&](std::string& h) { put32(h, 56, 0); }, "no refcount table"},
      {"refcount table too large", [&](std::string& h) { put32(h, 56, 129); },
       "refcount table too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string h = good;
    c.spoil(h);
    absl::StatusOr<uint64_t> got = Qcow2VirtualSize(h, kFile);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_THAT(std::string(got.status().message()), HasSubstr(c.why));
  }
}

// What is not a regular file or a block device is refused, naming the path, and nothing blocks.
TEST(ReadVirtualSize, RefusesWhatIsNoImageFile) {
  testing::TempDir dir;
  std::string fifo = dir.Join("fifo.disk");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = dir.Join("zero.disk");
  fs::create_symlink("/dev/zero", zero);
  std::string folder = dir.Join("folder.disk");
  fs::create_directories(folder);
  for (std::string format : {"raw", "qcow2"}) {
    for (const std::string& path : {fifo, zero, folder}) {
      absl::StatusOr<uint64_t> got = ReadVirtualSize(path, format);
      ASSERT_FALSE(got.ok()) << path;
      EXPECT_EQ(got.status().message(), path + ": not a regular file or block device");
    }
    absl::StatusOr<uint64_t> missing = ReadVirtualSize(dir.Join("missing.disk"), format);
    EXPECT_EQ(missing.status().message(),
              "open " + dir.Join("missing.disk") + ": no such file or directory");
  }
  DiskReader reader;
  EXPECT_EQ(reader.Read(ctx::Background(), fifo, "raw", 5s).status().message(),
            fifo + ": not a regular file or block device");
}

// Which disks a pass reads itself and which go to qemu-img, and how qemu-img is asked.
TEST(DiskSize, TheDeclaredFormatChoosesTheWay) {
  testing::LogCapture::Get();
  testing::TempDir dir;
  std::string qcow2 = dir.Join("vm.qcow2");
  QemuImg({"create", "-q", "-f", "qcow2", qcow2, "20G"});
  std::string text = dir.WriteFile("not-qcow2.disk", "plain text, not an image\n");
  testing::FakeRunner runner;
  runner.answer = [](const testing::FakeRunner::Call&) {
    return cmd_client::Output{"virtual size: 3 GiB (3221225472 bytes)\n", absl::OkStatus()};
  };
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  Reporter reporter(ctx::NewContext(c, cancel),
                    {.paths = {}, .runner = &runner, .settings = {.in_process_disks = true}});
  auto domain = [](const std::string& file, const std::string& type) {
    Domain d;
    d.Name = "vm";
    d.Disks = {{"/elsewhere.img", "raw"}, {file, type}};
    return d;
  };
  struct Case {
    const char* name;
    Domain domain;
    std::string path;
    std::string want;
    std::vector<std::string> qemu_img;  // its arguments, when it must run
  } cases[] = {
      {"declared qcow2", domain(qcow2, "qcow2"), qcow2, "20", {}},
      {"declared raw", domain(qcow2, "raw"), qcow2, "0", {}},
      {"declared qcow2 that is none", domain(text, "qcow2"), text, "3",
       {"info", "--force-share", "-f", "qcow2", text}},
      {"declared vmdk", domain(qcow2, "vmdk"), qcow2, "3", {"info", "--force-share", "-f", "vmdk", qcow2}},
      {"no declared type", domain(qcow2, ""), qcow2, "3", {"info", "--force-share", qcow2}},
      {"no disk naming the image", domain("/other.img", "qcow2"), qcow2, "3",
       {"info", "--force-share", qcow2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    size_t before = runner.calls().size();
    absl::StatusOr<std::string> got = reporter.DiskSize(k.domain, k.path);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, k.want);
    std::vector<testing::FakeRunner::Call> calls = runner.calls();
    if (k.qemu_img.empty()) {
      EXPECT_EQ(calls.size(), before);
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back().args, k.qemu_img);
    }
  }
  // Switched off: qemu-img for every disk, as it finds it.
  reporter.Configure({.in_process_disks = false});
  size_t before = runner.calls().size();
  EXPECT_EQ(*reporter.DiskSize(domain(qcow2, "qcow2"), qcow2), "3");
  ASSERT_EQ(runner.calls().size(), before + 1);
  EXPECT_THAT(runner.calls().back().args, ElementsAre("info", "--force-share", qcow2));
}

// A size the report's 32-bit field cannot carry leaves the domain out, naming the size, instead
// of reporting 0 or a wrapped value; the largest size it can carry goes as it is.
TEST(DiskSize, ASizeBeyondTheReportsRangeLeavesTheDomainOut) {
  testing::LogCapture::Get();
  testing::TempDir dir;
  Paths paths;
  paths.domain_dir = dir.Join("qemu/");
  paths.disk_format = dir.Join("%s.disk");
  fs::create_directories(paths.domain_dir);
  dir.WriteFile("qemu/huge.xml", DomainXml("huge", "u1", "1048576", "1", "", {"a", "b", "c"},
                                           "/elsewhere", ""));
  testing::FakeRunner runner;
  std::string answer;
  runner.answer = [&](const testing::FakeRunner::Call&) {
    return cmd_client::Output{answer, absl::OkStatus()};
  };
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  Reporter reporter(ctx::NewContext(c, cancel), {.paths = paths, .runner = &runner});
  ASSERT_TRUE(reporter.getVMConfigCache().ok());
  struct Case {
    std::string qemu_img, error;
  } cases[] = {
      {"virtual size: 8 EiB (9223372036854775296 bytes)\n",
       "disk size 8589934591 GiB is more than the report can carry (4294967295 GiB)"},
      {"virtual size: 4 EiB (4611686017353646080 bytes)\n", ""},  // 4294967295 GiB
  };
  for (const Case& k : cases) {
    answer = k.qemu_img;
    std::vector<std::shared_ptr<const DomainFacts>> facts = reporter.ObserveDomains();
    ASSERT_EQ(facts.size(), 1u);
    ASSERT_TRUE(facts[0]->disk_size.has_value());
    if (k.error.empty()) {
      EXPECT_EQ(**facts[0]->disk_size, "4294967295");
    } else {
      EXPECT_EQ(facts[0]->disk_size->status().message(), k.error);
      EXPECT_EQ(facts[0]->Missing(), "disk_size");
    }
  }
}

// A read that blocks (a hung file system) fails at its limit and is left behind, without
// holding the others back; it is never started again while it is stuck, and what is left
// behind is bounded: past two stuck reads, every read fails at once until one returns.
TEST(DiskReader, AReadThatBlocksIsLeftBehindWithinABound) {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> blocked = {"hung1", "hung2"}, entered;
  auto read = [&](const std::string& path, std::string_view) -> absl::StatusOr<uint64_t> {
    std::unique_lock lock(mu);
    entered.insert(path);
    cv.notify_all();
    cv.wait(lock, [&] { return !blocked.count(path); });
    return uint64_t{path.size()};
  };
  DiskReader reader({.read = read, .max_stuck = 2});
  testing::FakeClock clock;
  ctx::CtxPtr root = ctx::Root(clock);
  // Reads on a thread of the test's: the limit passes when the test moves the clock, once the
  // read it waits for has begun.
  auto read_all = [&](std::vector<DiskRead> reads, std::string blocks_on = "") {
    std::vector<absl::StatusOr<uint64_t>> got;
    std::thread t([&] { got = reader.ReadAll(root, reads, 5s); });
    if (!blocks_on.empty()) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return entered.count(blocks_on) > 0; });
      }
      clock.Advance(5s);
    }
    t.join();
    return got;
  };
  auto first = read_all({{"hung1", "raw"}, {"ok", "raw"}}, "hung1");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].status().message(), "reading hung1 took longer than 5 s");
  EXPECT_EQ(*first[1], 2u);  // read by a new worker
  EXPECT_EQ(reader.stuck(), 1);
  // The stuck path is not read again: it fails at once, the others are read.
  auto again = read_all({{"hung1", "raw"}, {"fine", "raw"}});
  EXPECT_EQ(again[0].status().message(), "a read of hung1 is still stuck");
  EXPECT_EQ(*again[1], 4u);
  // A second one stuck: the bound is reached, nothing starts a worker any more.
  auto second = read_all({{"hung2", "raw"}}, "hung2");
  EXPECT_EQ(reader.stuck(), 2);
  auto refused = read_all({{"other", "raw"}});
  EXPECT_EQ(refused[0].status().message(), "a read of hung1 is still stuck");
  // The first returns: its place is free again.
  {
    std::lock_guard lock(mu);
    blocked.erase("hung1");
    cv.notify_all();
  }
  for (int i = 0; i < 1000 && reader.stuck() > 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(reader.stuck(), 1);
  auto after = read_all({{"other", "raw"}});
  EXPECT_EQ(*after[0], 5u);
  {
    std::lock_guard lock(mu);
    blocked.clear();
    cv.notify_all();
  }
  // The last one left behind is gone before what it reads with goes.
  for (int i = 0; i < 1000 && reader.stuck() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(reader.stuck(), 0);
}

}  // namespace
}  // namespace brantix::reporter
