/*
 * Tests the parsing of domain definitions and of qemu-img's size text, and a Reporter working on
 * real files. The parser tests hand strings or a sample file straight to the functions. The others
 * share ReporterFixture, change files in its temporary folder, run a pass and then compare the
 * cache and the captured log lines, clearing the log first where lines are counted.
 * DiskSizesFromRealImages needs a real qemu-img on the machine; a hanging one is played by
 * FakeRunner.
 */
#include "center/reporter/vm.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "center/reporter/qemu_img.h"
#include "center/reporter/reporter.h"
#include "center/reporter/testing_domains.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/fake_runner.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace brantix::reporter {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Maximum and current CPU count differ in the sample, 4 and 2, so mixing up the element's text and
// its attribute would show.
TEST(ParseDomain, ALibvirtDefinition) {
  auto d = ParseDomain(testing::ReadFile(std::string(BRANTIX_TESTDATA) + "/vm01.xml"));
  ASSERT_TRUE(d.ok()) << d.status();
  EXPECT_EQ(d->Name, "vm01");
  EXPECT_EQ(d->UUID, "6f4d2c3e-8a1b-4c5d-9e0f-1a2b3c4d5e6f");
  EXPECT_EQ(d->CurrentMemory, "4194304");
  EXPECT_EQ(d->VCPU.Value, "4");
  EXPECT_EQ(d->VCPU.Current, "2");
  // ASSERT and not EXPECT: the next line indexes the third interface and must not run on a shorter
  // list.
  ASSERT_EQ(d->Interfaces.size(), 3u);
  EXPECT_EQ(d->Interfaces[2].MAC.Address, "52:54:00:6b:3c:03");
}

TEST(ParseDomain, ReadingRules) {
  // In the first case the name is put together from "\n  a&b", the CDATA's "<c>", a lone blank and
  // "d\n". The blank stands by itself between the CDATA and the x element, so it is there only
  // because white space nodes are kept; the "no" inside x is left out.
  struct Case {
    const char* name;
    const char* xml;
    Domain want;
  } cases[] = {
      {"any root, white space kept, entities and CDATA, nested text left out",
       "<vm><name>\n  a&amp;b<![CDATA[<c>]]> <x>no</x>d\n</name><uuid>&#x41;</uuid></vm>",
       {.Name = "\n  a&b<c> d\n", .UUID = "A"}},
      {"absent elements stay empty; no devices, no interfaces",
       "<domain><vcpu>8</vcpu></domain>",
       {.VCPU = {"8", ""}}},
      {"interfaces of every devices element, a missing mac gives an empty address",
       "<domain><devices><interface><mac address='m1'/></interface><interface/></devices>"
       "<devices><interface><mac/></interface></devices><interface><mac "
       "address='no'/></interface></domain>",
       {.Interfaces = {{{"m1"}}, {{""}}, {{""}}}}},
      {"units and odd text are kept as text",
       "<domain><currentMemory unit='GiB'>4 GiB</currentMemory><vcpu current=''>x</vcpu></domain>",
       {.CurrentMemory = "4 GiB", .VCPU = {"x", ""}}},
  };
  for (const auto& c : cases) {
    auto d = ParseDomain(c.xml);
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.status();
    // Compares whole Domains, so a member not named in `want` must come out empty, Disks included.
    EXPECT_EQ(*d, c.want) << c.name;
  }
  // Nothing at all, blanks alone, a wrong end tag, a missing end tag, text without markup, and a
  // tag begun after the root and never finished.
  for (const char* bad : {"", "   \n", "<domain><name>x</domain>", "<domain><name>x</name>",
                          "not xml", "<domain>&nosuch;</domain>x<"}) {
    EXPECT_FALSE(ParseDomain(bad).ok()) << bad;
  }
}

TEST(DiskSize, ExtractAndParse) {
  const std::pair<std::string, std::string> extract[] = {
      {"virtual size: 20 GiB (21474836480 bytes)", "20"},
      {"virtual size: 20G", "20"},
      {"virtual size: 2.5 GiB (2684354560 bytes)", "2.5"},
      {"virtual size: 3\tg", "3"},
      {"virtual size: 512 MiB (536870912 bytes)", "unknown"},
      {"virtual size: 1 TiB (1099511627776 bytes)", "unknown"},
      {"virtual size: 1. GiB", "unknown"},
      {"1 g 2 g", "1"},
  };
  // Without a byte count in play, the number before a G is taken as it stands, in either case and
  // with or without white space between. Other units and a number ending in a bare dot give
  // "unknown".
  for (const auto& [line, want] : extract) EXPECT_EQ(extractGSizeValue(line), want) << line;

  // With the byte count: its whole gibibytes, whatever unit the line shows first.
  struct Case {
    std::string line, want;
  } with_bytes[] = {
      {"virtual size: 2 TiB (2199023255552 bytes)", "2048"},
      {"virtual size: 2.5 GiB (2684354560 bytes)", "2"},
      {"virtual size: 512 MiB (536870912 bytes)", "0"},
      {"virtual size: 20 GiB (21474836480 bytes)", "20"},
      {"virtual size: 16 EiB (18446744073709551615 bytes)", "17179869183"},
  };
  // Bytes are divided by 1073741824 and rounded down: 2684354560 is 2.5 GiB and gives 2, 536870912
  // is half of one and gives 0. The last case is the largest unsigned 64-bit number, which a
  // signed type could not hold.
  for (const auto& c : with_bytes) EXPECT_EQ(*ParseVirtualSize(c.line + "\n", "p"), c.want);
  // The first size line decides, and in it the byte count outranks the shown size: 1 byte gives 0,
  // neither 7 nor 9.
  EXPECT_EQ(
      *ParseVirtualSize("image: x\nvirtual size: 7 GiB (1 bytes)\nvirtual size: 9 GiB\n", "p"),
      "0");
  EXPECT_EQ(*ParseVirtualSize("virtual size: 20G\n", "p"), "20");
  // A first line that cannot be used ends the search; the good second one is not tried.
  EXPECT_EQ(ParseVirtualSize("virtual size: 1 TiB\nvirtual size: 9 GiB\n", "p").status().message(),
            "unknown disk size");
  // The leading blank matters: the words count only at the very start of a line.
  EXPECT_EQ(ParseVirtualSize(" virtual size: 9 GiB\n", "/d").status().message(),
            "virtual size not found for disk /d");
  EXPECT_EQ(ParseVirtualSize("", "/d").status().message(), "virtual size not found for disk /d");
}

// Gives each test its own definition and state folders, a Reporter set to them and an empty log. A
// test that needs other paths changes paths_ and builds a further Reporter from it.
class ReporterFixture : public ::testing::Test {
 protected:
  ReporterFixture() {
    testing::LogCapture::Get().Clear();
    // The trailing slashes are deliberate: the tests check how a folder written this way shows up
    // in cache keys and messages.
    paths_.domain_dir = dir_.Join("qemu") + "/";
    paths_.state_dir = dir_.Join("run") + "/";
    fs::create_directories(paths_.domain_dir);
    fs::create_directories(paths_.state_dir);
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    context_ = ctx::NewContext(c, cancel);
    reporter_ = std::make_unique<Reporter>(
        context_, Reporter::Options{.paths = paths_, .runner = &runner_});
  }
  // Writes a definition with three interfaces and returns the file's path, which the tests use as
  // the key into the cache.
  std::string Def(const std::string& file, const std::string& name) {
    return dir_.WriteFile("qemu/" + file,
                          DomainXml(name, "uuid-" + name, "4194304", "4", "", {"a", "b", "c"}));
  }
  // Sets access and modification time alike. Two writes in quick succession can get the same time
  // from the file system, so tests that depend on a change set it by hand.
  static void SetMtime(const std::string& path, time_t sec, long nsec) {
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  // File names in the map's key order, which is why ElementsAre can be used on the result.
  std::vector<std::string> Keys() {
    std::vector<std::string> out;
    for (const auto& [k, v] : reporter_->cache().domainMap) out.push_back(fs::path(k).filename());
    return out;
  }
  static size_t Count(const std::string& msg) {
    return testing::LogCapture::Get().WithMsg(msg).size();
  }

  testing::TempDir dir_;
  Paths paths_;
  // Declared before reporter_, which is given a pointer to it: members are destroyed in reverse
  // order, so the runner outlives its user.
  cmd_client::ProcessRunner runner_;
  ctx::Context context_;
  std::unique_ptr<Reporter> reporter_;
};

TEST_F(ReporterFixture, CacheFollowsTheDirectory) {
  ASSERT_TRUE(reporter_->getVMConfigCache().ok());  // empty directory: empty cache
  EXPECT_TRUE(reporter_->cache().domainMap.empty());

  std::string a = Def("a.xml", "a");
  Def("b.xml", "b");
  // A bare ".xml" does count as a definition; the three names after it do not, for their case or
  // for what follows the ending.
  Def(".xml", "dot");
  Def("c.XML", "ignored");
  Def("c.xml~", "ignored");
  Def("c.xml.bak", "ignored");
  // A folder whose name lacks the ending is passed over by name alone, with no error logged.
  fs::create_directories(dir_.Join("qemu/autostart"));
  ASSERT_TRUE(reporter_->getVMConfigCache().ok());
  EXPECT_THAT(Keys(), ElementsAre(".xml", "a.xml", "b.xml"));
  EXPECT_EQ(reporter_->cache().domainMap.begin()->first, paths_.domain_dir + ".xml");  // one slash

  // Unchanged: not read again.
  testing::LogCapture::Get().Clear();
  ASSERT_TRUE(reporter_->getVMConfigCache().ok());
  // One line each for .xml, a.xml and b.xml.
  EXPECT_EQ(Count("vm config file already exists in cache"), 3u);

  // A new time, later or earlier, means reading again; the nanoseconds count.
  struct Case {
    long sec, nsec;
  } times[] = {{2000000000, 0}, {1000000000, 0}, {1000000000, 1}};
  // Each round parses "a2", then puts "a" in the file under the same time to show that the time
  // alone decides. The third round differs from the time last parsed, 1000000000 s and 0 ns, by a
  // single nanosecond.
  for (auto t : times) {
    dir_.WriteFile("qemu/a.xml", DomainXml("a2", "uuid-a", "1", "1", "", {}));
    SetMtime(a, t.sec, t.nsec);
    ASSERT_TRUE(reporter_->getVMConfigCache().ok());
    EXPECT_EQ(reporter_->cache().domainMap.at(a).Name, "a2");
    dir_.WriteFile("qemu/a.xml", DomainXml("a", "uuid-a", "1", "1", "", {}));
    SetMtime(a, t.sec, t.nsec);  // same time as parsed: the new content is not seen
    ASSERT_TRUE(reporter_->getVMConfigCache().ok());
    EXPECT_EQ(reporter_->cache().domainMap.at(a).Name, "a2");
    // Moves the time on, so the file no longer carries the one its cached entry was parsed at.
    SetMtime(a, t.sec, t.nsec + 1);
  }

  // A removed file leaves the cache at the next refresh, with one line.
  testing::LogCapture::Get().Clear();
  fs::remove(dir_.Join("qemu/b.xml"));
  ASSERT_TRUE(reporter_->getVMConfigCache().ok());
  EXPECT_THAT(Keys(), ElementsAre(".xml", "a.xml"));
  auto deleted = testing::LogCapture::Get().WithMsg("delete vm config cache success");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_THAT(deleted[0], HasSubstr(R"("cache":{})"));
  // Two domains are still cached here, yet the log shows the cache as {}.
  EXPECT_THAT(testing::LogCapture::Get().WithMsg("vm config cache")[0], HasSubstr(R"("cache":{})"));
}

// A bad file costs only its own domain: it is logged at every pass, keeps its last good entry if
// it had one, and every other file is still brought up to date.
TEST_F(ReporterFixture, ABadFileIsLoggedAndPassedOver) {
  // The file to be broken sorts between the two good ones, so a pass that stopped at it would
  // leave z.xml out of date.
  Def("a.xml", "a");
  Def("m.xml", "m");
  Def("z.xml", "z");
  ASSERT_TRUE(reporter_->getVMConfigCache().ok());
  std::string a = Def("a.xml", "a-new");
  // A fixed old time makes sure the rewritten file differs from the time it was parsed at.
  SetMtime(a, 1, 0);
  dir_.WriteFile("qemu/m.xml", "<domain><name>broken");
  std::string z = Def("z.xml", "z-new");
  SetMtime(z, 1, 0);
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_TRUE(reporter_->getVMConfigCache().ok());
    EXPECT_EQ(reporter_->cache().domainMap.at(a).Name, "a-new");
    EXPECT_EQ(reporter_->cache().domainMap.at(paths_.domain_dir + "m.xml").Name, "m");  // kept
    EXPECT_EQ(reporter_->cache().domainMap.at(z).Name, "z-new");
  }
  auto line = testing::LogCapture::Get().WithMsg("failed to unmarshal vm config file");
  // A failed parse records no modification time, so the unchanged file is tried and logged again
  // in the second pass.
  ASSERT_EQ(line.size(), 2u);  // once a pass
  EXPECT_THAT(line[0], HasSubstr("\"filePath\":\"" + paths_.domain_dir + "m.xml\",\"error\":"));
  // Taken away so that its parse error stays out of the lines counted next; the pass below then
  // drops its cached entry.
  fs::remove(dir_.Join("qemu/m.xml"));

  // Files that never were good: each is left out with its cause, none blocks or floods the pass.
  testing::LogCapture::Get().Clear();
  fs::create_directories(dir_.Join("qemu/dir.xml"));
  // Nothing ever writes to this FIFO, so a plain blocking open would hang the test here.
  ASSERT_EQ(mkfifo(dir_.Join("qemu/fifo.xml").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_.Join("qemu/zero.xml"));
  fs::create_symlink(dir_.Join("qemu/loop.xml"), dir_.Join("qemu/loop.xml"));
  fs::create_symlink(dir_.Join("nowhere"), dir_.Join("qemu/dangling.xml"));
  {
    std::ofstream huge(dir_.Join("qemu/huge.xml"));
    // Seeking to 16777216 and writing one byte makes the file one byte larger than the limit. The
    // block closes the stream, so the byte is in the file before the pass runs.
    huge.seekp(kMaxDefinitionSize);
    huge << 'x';
  }
  EXPECT_TRUE(reporter_->getVMConfigCache().ok());
  EXPECT_THAT(Keys(), ::testing::ElementsAre("a.xml", "z.xml"));
  std::string dir = paths_.domain_dir;
  auto read_errors = testing::LogCapture::Get().WithMsg("failed to read vm config file");
  // The lines come in byte order of the names: dir, fifo, huge, zero. These four have a status to
  // get, and so fail at the read.
  ASSERT_EQ(read_errors.size(), 4u);
  EXPECT_THAT(read_errors[0], HasSubstr("open " + dir + "dir.xml: not a regular file"));
  EXPECT_THAT(read_errors[1], HasSubstr("open " + dir + "fifo.xml: not a regular file"));
  EXPECT_THAT(read_errors[2],
              HasSubstr("read " + dir + "huge.xml: file larger than 16777216 bytes"));
  EXPECT_THAT(read_errors[3], HasSubstr("open " + dir + "zero.xml: not a regular file"));
  auto stat_errors = testing::LogCapture::Get().WithMsg("failed to stat vm config file");
  // The status query follows symbolic links, so a dangling link and one that points to itself
  // already fail there and are never read.
  ASSERT_EQ(stat_errors.size(), 2u);
  EXPECT_THAT(stat_errors[0], HasSubstr("stat " + dir + "dangling.xml: no such file or directory"));
  EXPECT_THAT(stat_errors[1],
              HasSubstr("stat " + dir + "loop.xml: too many levels of symbolic links"));

  // A folder that cannot be listed still fails the refresh: nothing is known then.
  paths_.domain_dir = dir_.Join("none/");
  Reporter other(context_, {.paths = paths_, .runner = &runner_});
  EXPECT_EQ(
      other.getVMConfigCache().message(),
      "failed to read vm config file: open " + paths_.domain_dir + ": no such file or directory");
}

TEST_F(ReporterFixture, RunStateComesFromTheStateFile) {
  // The file is empty, so "running" can only come from its being there, not from anything it says.
  dir_.WriteFile("run/up.xml", "");
  EXPECT_EQ(*reporter_->getVMState("up"), "running");
  EXPECT_EQ(*reporter_->getVMState("down"), "shutoff");
  // The folder's own trailing slash is kept and another is added, so the logged path has two.
  EXPECT_THAT(testing::LogCapture::Get().WithMsg("get vm state")[0],
              HasSubstr("\"stateFile\":\"" + paths_.state_dir + "/up.xml\""));
  // A component that is not a directory is not absence.
  dir_.WriteFile("run/file", "");
  // "file" is a regular file used as a folder, which fails with "not a directory". That has to
  // come back as an error; calling the domain shut off would be a false answer.
  auto err = reporter_->getVMState("file/x");
  EXPECT_EQ(err.status().message(), "error accessing state file: stat " + paths_.state_dir +
                                        "/file/x.xml: not a directory");
  // No state directory at all: everything is off.
  paths_.state_dir = dir_.Join("no-run/");
  Reporter other(context_, {.paths = paths_, .runner = &runner_});
  EXPECT_EQ(*other.getVMState("up"), "shutoff");
}

TEST_F(ReporterFixture, ExactlyThreeMacs) {
  Domain d;
  d.Interfaces = {{{"m1"}}, {{""}}, {{"m3"}}};
  // An empty address still holds its place between the commas, so the third one stays third.
  EXPECT_EQ(*reporter_->getVMInterfacesMAC(d), "m1,,m3");
  // The counts on both sides of three, none included: a fourth address is refused just as a
  // missing one is.
  for (size_t n : {0u, 1u, 2u, 4u}) {
    d.Interfaces.assign(n, {{"m"}});
    EXPECT_EQ(reporter_->getVMInterfacesMAC(d).status().message(),
              "missing required information in macAddresses")
        << n;
  }
}

TEST_F(ReporterFixture, DiskSizesFromRealImages) {
  struct Case {
    std::string format, size, want;
  } cases[] = {
      {"qcow2", "20G", "20"},
      {"raw", "2560M", "2"},
      {"qcow2", "512M", "0"},
      {"qcow2", "2T", "2048"},
  };
  for (const auto& c : cases) {
    std::string img = dir_.Join("img-" + c.format + "-" + c.size);
    auto made =
        reporter_->execCmdWithTimeout("qemu-img", {"create", "-q", "-f", c.format, img, c.size});
    ASSERT_TRUE(made.ok()) << made.status();
    auto size = reporter_->getVDBVirtualSize(img);
    // Folds an error into the compared text, so a failing case shows its cause instead of reading
    // a value that is not there.
    std::string got = size.ok() ? *size : "error:" + std::string(size.status().message());
    EXPECT_EQ(got, c.want) << c.format << " " << c.size;
  }
  // The file does not exist, so qemu-img itself fails, and its exit status is what the caller
  // gets.
  EXPECT_EQ(reporter_->getVDBVirtualSize(dir_.Join("missing.disk")).status().message(),
            "exit status 1");
}

TEST_F(ReporterFixture, AMissingOrHangingQemuImg) {
  paths_.qemu_img = "brantix-no-qemu-img";
  Reporter missing(context_, {.paths = paths_, .runner = &runner_});
  EXPECT_EQ(missing.getVDBVirtualSize("/x").status().message(),
            "exec: \"brantix-no-qemu-img\": executable file not found in $PATH");

  // A qemu-img that hangs: the run is bounded by 5 s, and the deadline is the error.
  testing::FakeRunner hanging;
  // Answers at once with the deadline error, so the test does not wait; that the limit was asked
  // for is checked on the recorded call below.
  hanging.answer = [](const testing::FakeRunner::Call&) {
    return cmd_client::Output{"", ctx::DeadlineExceeded()};
  };
  paths_.qemu_img = "qemu-img";
  Reporter hang(context_, {.paths = paths_, .runner = &hanging});
  EXPECT_EQ(hang.getVDBVirtualSize("/x").status().message(), "context deadline exceeded");
  // Exactly one call: a run that timed out is not tried again. The checks after it index that
  // call.
  ASSERT_EQ(hanging.calls().size(), 1u);
  EXPECT_EQ(hanging.calls()[0].timeout, std::chrono::seconds(5));
  EXPECT_EQ(hanging.calls()[0].kind, "qemu-img");
  // --force-share lets qemu-img read an image that a running QEMU process holds locked.
  EXPECT_THAT(hanging.calls()[0].args, ::testing::ElementsAre("info", "--force-share", "/x"));
}

}  // namespace
}  // namespace brantix::reporter
