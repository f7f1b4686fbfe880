/*
 * Tests loading, reloading, watching and expiry warnings on real files in temporary folders, with
 * certificates made for testing. The tests of Load, Source and Watcher start from the good set of
 * WriteGoodSet, change files on disk, and look at what is taken or refused. The captured log is
 * shared between tests, so those that count its lines clear it first. The watcher tests run a real
 * thread and use time limits to tell a reaction to folder events from the 30 s reading.
 */
#include "pkg/tlsx/tlsx.h"

#include <stdio.h>

#include <atomic>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/certs.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace brantix::tlsx {
namespace {

using ::testing::HasSubstr;
using testing::StandardCerts;

// Builds the paths and opens nothing, so a test can spoil or remove a file before Load looks at
// it. role is not given and stays kServer.
Files ServerFilesIn(const testing::TempDir& dir) {
  return Files{.section = "Grpc",
               .cert = dir.Join("agent.crt"),
               .cert_key = "tls_cert",
               .key = dir.Join("agent.key"),
               .key_key = "tls_key",
               .ca = dir.Join("clients.crt"),
               .ca_key = "client_ca"};
}

// Writes a good server set: certificate "server", its key, CA "ca".
void WriteGoodSet(const testing::TempDir& dir) {
  const auto& c = StandardCerts();
  dir.WriteFile("agent.crt", c.CrtPem("server"));
  // The mode matters: CheckKeyMode refuses a key with any bit set for group or others, and Load
  // would stop there.
  dir.WriteFile("agent.key", c.KeyPem("server"), 0600);
  dir.WriteFile("clients.crt", c.CrtPem("ca"));
}

TEST(LoadTest, AGoodSetIsReadWithWhatTheCertificateSays) {
  testing::TempDir dir;
  WriteGoodSet(dir);
  absl::StatusOr<Material> m = Load(ServerFilesIn(dir));
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->cert, StandardCerts().CrtPem("server"));
  EXPECT_EQ(m->cert_info.subject, "CN=server.example");
  EXPECT_EQ(m->ca_info.subject, "CN=ca");
  // The casts cut downwards: 30 days less a few seconds are 719 hours, and 719 / 24 counts as 29.
  auto days =
      std::chrono::duration_cast<std::chrono::hours>(m->cert_info.not_after - SystemClock::now())
          .count() /
      24;
  EXPECT_TRUE(days == 29 || days == 30) << days;
}

// Each case spoils one file of a fresh good set, so the checks before it pass and the message is
// that of the step under test. The key of another certificate, for instance, is valid and in mode
// 0600, and fails at the match alone.
TEST(LoadTest, EveryBadFileIsNamedByItsKeyAndPath) {
  const auto& c = StandardCerts();
  struct Case {
    const char* name;
    std::function<void(const testing::TempDir&)> spoil;
    std::string want;  // with DIR for the folder
  } cases[] = {
      {"missing certificate", [](auto& d) { unlink(d.Join("agent.crt").c_str()); },
       "[Grpc] tls_cert \"DIR/agent.crt\": open DIR/agent.crt: no such file or directory"},
      {"certificate not PEM", [](auto& d) { d.WriteFile("agent.crt", "hello\n"); },
       "[Grpc] tls_cert \"DIR/agent.crt\": no PEM certificate found"},
      {"certificate cut short",
       [&](auto& d) { d.WriteFile("agent.crt", c.CrtPem("server").substr(0, 300)); },
       "[Grpc] tls_cert \"DIR/agent.crt\": bad PEM certificate"},
      {"key readable by others", [](auto& d) { chmod(d.Join("agent.key").c_str(), 0644); },
       "[Grpc] tls_key \"DIR/agent.key\": permissions 0644 are too open"},
      {"key readable by the group", [](auto& d) { chmod(d.Join("agent.key").c_str(), 0640); },
       "permissions 0640 are too open"},
      {"key not PEM", [&](auto& d) { d.WriteFile("agent.key", c.CrtPem("ca"), 0600); },
       "[Grpc] tls_key \"DIR/agent.key\": no unencrypted PEM private key found"},
      {"key of another certificate",
       [&](auto& d) { d.WriteFile("agent.key", c.KeyPem("client"), 0600); },
       "[Grpc] tls_key \"DIR/agent.key\" does not match [Grpc] tls_cert \"DIR/agent.crt\""},
      {"missing key", [](auto& d) { unlink(d.Join("agent.key").c_str()); },
       "[Grpc] tls_key \"DIR/agent.key\": stat DIR/agent.key: No such file or directory"},
      {"CA a directory",
       [](auto& d) {
         unlink(d.Join("clients.crt").c_str());
         mkdir(d.Join("clients.crt").c_str(), 0755);
       },
       "[Grpc] client_ca \"DIR/clients.crt\": open DIR/clients.crt: not a regular file"},
      {"CA not PEM", [&](auto& d) { d.WriteFile("clients.crt", c.KeyPem("ca")); },
       "[Grpc] client_ca \"DIR/clients.crt\": no PEM certificate found"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::TempDir dir;
    WriteGoodSet(dir);
    tc.spoil(dir);
    absl::StatusOr<Material> m = Load(ServerFilesIn(dir));
    ASSERT_FALSE(m.ok());
    std::string want = tc.want;
    // Replaces each DIR in turn, two of them for the missing certificate. The loop ends only if
    // the folder's own path does not contain DIR.
    for (size_t at; (at = want.find("DIR")) != std::string::npos;) want.replace(at, 3, dir.path());
    EXPECT_THAT(std::string(m.status().message()), HasSubstr(want));
    // Nothing of a key reaches a message.
    EXPECT_THAT(std::string(m.status().message()), ::testing::Not(HasSubstr("PRIVATE KEY")));
  }
}

TEST(SourceTest, AHalfReplacedPairIsNotTakenAndTheWholeOneIs) {
  testing::LogCapture::Get().Clear();
  testing::TempDir dir;
  WriteGoodSet(dir);
  auto source = *Source::Open(ServerFilesIn(dir));
  int changes = 0;
  source->OnChange([&](const Material& m) {
    ++changes;
    EXPECT_EQ(m.cert, StandardCerts().CrtPem("server2"));
  });
  EXPECT_FALSE(source->Reload());  // nothing changed

  const auto& c = StandardCerts();
  dir.WriteFile("agent.crt", c.CrtPem("server2"));
  // The new certificate does not belong to the old key, so Load refuses the pair. The second call
  // meets the same message in last_rejected_, which is why one warning is expected below and not
  // two.
  EXPECT_FALSE(source->Reload());
  EXPECT_FALSE(source->Reload());
  EXPECT_EQ(source->Current()->cert, c.CrtPem("server"));
  EXPECT_EQ(source->Current()->key, c.KeyPem("server"));
  EXPECT_EQ(testing::LogCapture::Get()
                .WithMsg("TLS files not taken; the previous ones stay in use")
                .size(),
            1u);

  dir.WriteFile("agent.key", c.KeyPem("server2"), 0600);
  // With its key in place the pair matches. Reload runs the callback before it returns and on this
  // thread, so changes can be read at once.
  EXPECT_TRUE(source->Reload());
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(source->Current()->key, c.KeyPem("server2"));
  for (const std::string& line : testing::LogCapture::Get().Lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("PRIVATE KEY")));
  }
}

// A folder whose files change without end (a file touched every 100 ms) neither keeps a new
// pair from being taken nor holds a stop.
TEST(WatcherTest, SteadyChangesInTheFolderDelayNeitherANewPairNorTheStop) {
  testing::TempDir dir;
  WriteGoodSet(dir);
  auto source = *Source::Open(ServerFilesIn(dir));
  Watcher watcher({{"control", source}});
  ASSERT_TRUE(watcher.Start().ok());
  std::atomic<bool> churning{true};
  std::thread toucher([&] {
    // 100 ms is shorter than the 200 ms of quiet the watcher waits for, so it is the limit of one
    // second that lets the files be read.
    while (churning) {
      dir.WriteFile("noise", "x");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto& c = StandardCerts();
  // Written under other names and then renamed, so each watched name goes from old to new in one
  // step. Between the renames the new key stands next to the old certificate, which Load refuses.
  std::string cert = dir.WriteFile("new.crt", c.CrtPem("server2"));
  std::string key = dir.WriteFile("new.key", c.KeyPem("server2"), 0600);
  ASSERT_EQ(rename(key.c_str(), dir.Join("agent.key").c_str()), 0);
  ASSERT_EQ(rename(cert.c_str(), dir.Join("agent.crt").c_str()), 0);
  // Before the change, the same churn held a new pair back for as long as it lasted.
  auto landed = std::chrono::steady_clock::now();
  while (source->Current()->cert != c.CrtPem("server2") &&
         std::chrono::steady_clock::now() - landed < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(source->Current()->cert, c.CrtPem("server2"));
  // Three seconds leave room for one second of settling and stay well below the 30 s timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - landed, std::chrono::seconds(3));
  auto stopping = std::chrono::steady_clock::now();
  watcher.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(3));
  churning = false;
  toucher.join();
}

// A reload names other files for a channel: the watcher reads and watches those from then on,
// and the files it read before are not its business any more.
TEST(WatcherTest, AReplacedSourceIsWatchedInItsOwnFolder) {
  testing::TempDir first, second;
  WriteGoodSet(first);
  WriteGoodSet(second);
  auto old_source = *Source::Open(ServerFilesIn(first));
  auto new_source = *Source::Open(ServerFilesIn(second));
  // The callback can run on the watcher's thread, so taken needs a lock.
  std::mutex mu;
  std::vector<std::string> taken;
  Watcher watcher({{"control", old_source}}, [&](const std::string& channel, const Material&) {
    std::lock_guard lock(mu);
    taken.push_back(channel);
  });
  ASSERT_TRUE(watcher.Start().ok());
  watcher.Replace("control", new_source);
  const auto& c = StandardCerts();
  std::string key = second.WriteFile("new.key", c.KeyPem("server2"), 0600);
  std::string cert = second.WriteFile("new.crt", c.CrtPem("server2"));
  ASSERT_EQ(rename(key.c_str(), second.Join("agent.key").c_str()), 0);
  ASSERT_EQ(rename(cert.c_str(), second.Join("agent.crt").c_str()), 0);
  // 500 waits of 20 ms are about 10 s, less than the 30 s timeout, so the periodic reading alone
  // would come too late.
  for (int i = 0; i < 500 && new_source->Current()->cert != c.CrtPem("server2"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(new_source->Current()->cert, c.CrtPem("server2")) << "the new folder is watched";
  // Stop joins the thread, so no later callback can add to taken while it is compared.
  watcher.Stop();
  std::lock_guard lock(mu);
  // At the start, at the replacement, at the change.
  EXPECT_EQ(taken, (std::vector<std::string>{"control", "control", "control"}));
}

TEST(ExpiryTest, WarnsWithinFourteenDaysAndWhenExpired) {
  testing::Certs certs;
  certs.Ca("ca");
  // The last arguments are days: 5 is within the 14-day limit, 15 less a moment is still beyond
  // it, and -1 has passed.
  certs.Leaf("soon", "ca", "soon.example", {}, 5);
  certs.Leaf("later", "ca", "later.example", {}, 15);
  certs.Leaf("gone", "ca", "gone.example", {}, -1);
  struct Case {
    const char* cert;
    const char* want;  // empty: no warning
  } cases[] = {
      {"soon", "certificate expires soon"}, {"later", ""}, {"gone", "certificate has expired"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.cert);
    testing::LogCapture::Get().Clear();
    // WarnExpiring looks at the CA as well, so the single line expected below also needs a CA with
    // more than 14 days left.
    auto source = *Source::Open(Files{.role = Files::Role::kClient,
                                      .section = "Reporter",
                                      .cert = certs.Crt(tc.cert),
                                      .cert_key = "tls_cert",
                                      .key = certs.Key(tc.cert),
                                      .key_key = "tls_key",
                                      .ca = certs.Crt("ca"),
                                      .ca_key = "tls_ca"});
    WarnExpiring("report", *source, SystemClock::now());
    auto lines = testing::LogCapture::Get().Lines();
    if (std::string(tc.want).empty()) {
      // The text after << is evaluated only when the check fails, so lines[0] is not read from an
      // empty vector.
      EXPECT_TRUE(lines.empty()) << lines[0];
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(tc.want));
    EXPECT_THAT(lines[0], HasSubstr("\"file\":\"" + certs.Crt(tc.cert) + "\""));
    EXPECT_THAT(lines[0], HasSubstr("\"subject\":\"CN=" + std::string(tc.cert) + ".example\""));
  }
}

}  // namespace
}  // namespace brantix::tlsx
