/*
 * Checks the host probes through their public functions, mostly against small files written for
 * each case. A few checks use the machine itself: its loopback route, its resolver, its processors
 * and its own meminfo, so they compare ranges or relations where the exact figure depends on the
 * host. Many expectations hold whole error texts, so rewording a message in the code means
 * changing it here too.
 */
#include "center/reporter/pyhost.h"

#include <sys/stat.h>
#include <unistd.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/tempdir.h"

namespace brantix::reporter {
namespace {

// Port 9 needs no listener, as the datagram socket is connected but nothing is sent.
TEST(LocalIP, TheRouteToTheReportService) {
  EXPECT_EQ(LocalAddressTowards("127.0.0.1:9").value_or("?"), "127.0.0.1");
  // The hosts file may name localhost "::1" first (Debian's own does) or "127.0.0.1".
  const std::string local = LocalAddressTowards("localhost:9").value_or("?");
  EXPECT_TRUE(local == "::1" || local.substr(0, 4) == "127.") << local;
  EXPECT_EQ(LocalAddressTowards("127.0.0.1").status().message(), "address 127.0.0.1: no port");
  // Only the start is compared, because the rest is the resolver's own wording. The "invalid"
  // domain is reserved and never resolves.
  EXPECT_THAT(std::string(LocalAddressTowards("host.invalid:9").status().message()),
              ::testing::StartsWith("resolve host.invalid: "));
}

// The length rows sit on both sides of the limit; the last one reaches 13 + 65,523 = 65,536 bytes
// without a "\n". The binary row passes its length, as the literal would otherwise end at its
// first zero byte. That byte is not white space, so trimming leaves it in front of the keyword and
// the line does not qualify.
TEST(LocalIP, QualifyingLines) {
  struct Case {
    std::string name, text, want;  // want: the address, or "error:" and the message
  } cases[] = {
      {"comment first", "#ListenAddress 0.0.0.0\nListenAddress 192.168.1.10\n", "192.168.1.10"},
      {"indented", " \t ListenAddress 192.168.1.10\n", "192.168.1.10"},
      {"first wins", "ListenAddress 10.0.0.1\nListenAddress 10.0.0.2\n", "10.0.0.1"},
      {"port kept", "ListenAddress 192.168.1.10:2222\n", "192.168.1.10:2222"},
      {"brackets kept", "ListenAddress [::1]:22\n", "[::1]:22"},
      {"trailing comment", "ListenAddress 10.0.0.5 # management\n", "10.0.0.5"},
      {"bare keyword passed over", "ListenAddress\nListenAddress 10.0.0.6\n", "10.0.0.6"},
      {"longer keyword qualifies", "ListenAddressX 10.0.0.7\n", "10.0.0.7"},
      {"crlf and no final newline", "Port 22\r\nListenAddress 10.0.0.8\r", "10.0.0.8"},
      {"other case", "listenaddress 10.0.0.5\n", "error:ListenAddress not found"},
      {"equals form", "ListenAddress=10.0.0.5\n", "error:ListenAddress not found"},
      {"empty", "", "error:ListenAddress not found"},
      {"binary", std::string("\x00\xff\x01ListenAddress\x00 1.2.3.4\n", 25),
       "error:ListenAddress not found"},
      {"line at the limit", std::string(65535, 'x') + "\nListenAddress 10.0.0.9\n", "10.0.0.9"},
      {"line past the limit", std::string(65536, 'x') + "\nListenAddress 10.0.0.9\n",
       "error:a line longer than 65536 bytes"},
      {"last line past the limit", "ListenAddress" + std::string(65523, 'x'),
       "error:a line longer than 65536 bytes"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.WriteFile("sshd_config", c.text);
    auto ip = getLocalIP(path);
    // Folds the address and the error into one string, so that one comparison serves both kinds of
    // row.
    std::string got = ip.ok() ? *ip : "error:" + std::string(ip.status().message());
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(getLocalIP(dir.Join("none")).status().message(),
            "open " + dir.Join("none") + ": no such file or directory");
  // Only a regular file is read, never blocking on it, and only up to its cap.
  EXPECT_EQ(getLocalIP(dir.path()).status().message(),
            "open " + dir.path() + ": not a regular file");
  std::string fifo = dir.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(getLocalIP(fifo).status().message(), "open " + fifo + ": not a regular file");
  std::string big;
  // The filler ends 79 to 100 bytes short of the cap, so the 23 bytes of the ListenAddress line
  // still fit.
  while (big.size() < kMaxSshdConfigSize - 100)
    big += "# filler line " + std::to_string(big.size()) + "\n";
  EXPECT_EQ(*getLocalIP(dir.WriteFile("big", big + "ListenAddress 10.1.1.1\n")), "10.1.1.1");
  // Twice the filler passes the cap before the keyword is reached, so the read fails instead of
  // finding it.
  EXPECT_EQ(
      getLocalIP(dir.WriteFile("huge", big + big + "ListenAddress 10.1.1.1\n")).status().message(),
      "read " + dir.Join("huge") + ": file larger than 1048576 bytes");
}

TEST(Host, CoresAndMemory) {
  EXPECT_GE(getPhysicalCPUCores(), 1);
  EXPECT_LE(getPhysicalCPUCores(), sysconf(_SC_NPROCESSORS_CONF));
  testing::TempDir dir;
  auto mem = ReadMemory(dir.WriteFile(
      "m", "MemTotal:       24576000 kB\nMemFree: 100 kB\nMemAvailable:   2097152 kB\n"));
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(mem->total, 24576000ull * 1024);
  // MemFree is only 100 kB here, so the figure can only have come from MemAvailable.
  EXPECT_EQ(mem->available, 2097152ull * 1024);
  auto old =
      ReadMemory(dir.WriteFile("o",
                               "MemTotal: 4194304 kB\nMemFree: 1048576 kB\nBuffers: 1024 kB\n"
                               "Cached: 1047552 kB\nSReclaimable: 1048576 kB\n"));
  // 1048576 + 1024 + 1047552 + 1048576 kB is 3145728 kB, exactly 3 GiB: leaving out any one of the
  // four terms would give less than 3.
  EXPECT_EQ(old->available >> 30, 3u);
  EXPECT_FALSE(ReadMemory(dir.WriteFile("bad", "nothing here\n")).ok());
  EXPECT_FALSE(ReadMemory(dir.Join("none")).ok());
  auto real = ReadMemory();
  ASSERT_TRUE(real.ok());
  EXPECT_GT(real->total, real->available);
}

}  // namespace
}  // namespace brantix::reporter
