#include "center/control/common.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/certs.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace brantix::control {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpResponse;
using testing::Md5Hex;
using ::testing::Not;

const std::string kScript = "#!/bin/sh\necho created \"$@\"\n";

// Members are destroyed in reverse order, so the store goes before the server and the directory it
// works with.
class StoreTest : public ::testing::Test {
 protected:
  // store_ is built before base_, so the callback must not run during construction. It reads base_
  // through this, which is why a later assignment to base_ takes effect.
  StoreTest()
      : store_(dir_.Join("scripts"), [this] { return base_; }), base_(http_.Base() + "/s/") {}
  // The capture is one shared object; without clearing it, lines from an earlier test would count
  // in this one's Messages().
  void SetUp() override { testing::LogCapture::Get().Clear(); }

  // The store's own log messages, in order.
  static std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : testing::LogCapture::Get().Lines()) {
      // The key and its opening quote are 7 characters, so the value starts at at + 7 and runs to
      // the next quote: {"msg":"Downloading script"} gives Downloading script. Each captured line
      // must hold the key, and a message with an escaped quote would be cut there.
      size_t at = l.find("\"msg\":\"");
      out.push_back(l.substr(at + 7, l.find('"', at + 7) - at - 7));
    }
    return out;
  }
  std::string Path(const std::string& name) { return dir_.Join("scripts/" + name); }
  // The name is checked before the digest is parsed, so a bad name is what gets reported even if
  // the digest is bad too.
  absl::Status Ensure(const std::string& name, const std::string& md5) {
    // The full validation path, as a call takes it when the script is missing or different.
    absl::Status name_ok = CheckScriptName(name);
    if (!name_ok.ok()) return name_ok;
    absl::StatusOr<digest::Expected> expected = digest::Parse(md5);
    if (!expected.ok()) return expected.status();
    return store_.ensureValidScript(ctx::Background(), name, *expected);
  }

  testing::TempDir dir_;
  testing::HttpServer http_;
  ScriptStore store_;
  std::string base_;
};

TEST_F(StoreTest, APresentScriptWithTheDigestNeedsNothing) {
  dir_.WriteFile("scripts/a.sh", kScript, 0755);
  EXPECT_TRUE(Ensure("a.sh", Md5Hex(kScript)).ok());
  EXPECT_EQ(http_.Hits("/s/a.sh"), 0);
  // A script that already matches is accepted silently; a log line here would repeat for each call
  // that runs it.
  EXPECT_TRUE(Messages().empty());
}

// A verified script that lost its run bit is made runnable again (0755 less the umask), and
// the entry says so; nothing is downloaded.
TEST_F(StoreTest, AVerifiedScriptWithoutItsRunBitIsRepaired) {
  std::string path = dir_.WriteFile("scripts/a.sh", kScript, 0644);
  EXPECT_TRUE(Ensure("a.sh", Md5Hex(kScript)).ok());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  EXPECT_EQ(http_.Hits("/s/a.sh"), 0);
  EXPECT_THAT(Messages(), ElementsAre("Script was not runnable: its mode is restored"));
  // Runnable as it is: left alone.
  testing::LogCapture::Get().Clear();
  EXPECT_TRUE(Ensure("a.sh", Md5Hex(kScript)).ok());
  EXPECT_TRUE(Messages().empty());
}

TEST_F(StoreTest, AMissingScriptIsDownloadedOnceWithItsLogLines) {
  http_.Set("/s/a.sh", {.body = kScript});
  // The modes checked below depend on the umask. 022 takes away just group and other write, which
  // 0755 does not grant, so the expected bits survive whatever umask the test was started with.
  mode_t old = umask(022);
  EXPECT_TRUE(Ensure("a.sh", Md5Hex(kScript)).ok());
  umask(old);
  EXPECT_EQ(http_.Hits("/s/a.sh"), 1);
  EXPECT_EQ(testing::ReadFile(Path("a.sh")), kScript);
  struct stat st {};
  ASSERT_EQ(stat(Path("a.sh").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(dir_.Join("scripts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_THAT(Messages(), ElementsAre("Script not found, downloading", "Downloading script",
                                      "Script downloaded successfully"));
  auto lines = testing::LogCapture::Get().Lines();
  EXPECT_THAT(lines[1], HasSubstr("\"url\":\"" + http_.Base() + "/s/a.sh\""));
  // The closing brace in the expected text pins path as the last field of the line.
  EXPECT_THAT(lines[2], HasSubstr("\"script\":\"a.sh\",\"path\":\"" + Path("a.sh") + "\"}"));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Join("scripts")),
                          std::filesystem::directory_iterator()),
            1);
}

// A bare digest is compared byte for byte: upper case or a leading space makes it a different
// digest, and the message quotes it unchanged. A script that was missing is fetched a second time
// before the store gives up, while one that was present but different is fetched once.
TEST_F(StoreTest, DigestsThatNeverMatchDownloadTwiceThenFail) {
  http_.Set("/s/a.sh", {.body = kScript});
  const std::string good = Md5Hex(kScript);
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& md5 : {Md5Hex("other"), upper, std::string(""), " " + good}) {
    // Each round must start with the script missing, since the number of downloads depends on it.
    std::filesystem::remove(Path("a.sh"));
    int before = http_.Hits("/s/a.sh");
    absl::Status s = Ensure("a.sh", md5);
    EXPECT_EQ(s.message(),
              "script MD5 mismatch after download: expected " + md5 + ", computed " + good)
        << md5;
    // The server's count runs on across rounds, so the difference is compared: 2 per round,
    // whatever the total.
    EXPECT_EQ(http_.Hits("/s/a.sh") - before, 2) << md5;
  }
  // Present but different: one download.
  dir_.WriteFile("scripts/a.sh", "old", 0755);
  testing::LogCapture::Get().Clear();
  int before = http_.Hits("/s/a.sh");
  EXPECT_FALSE(Ensure("a.sh", upper).ok());
  EXPECT_EQ(http_.Hits("/s/a.sh") - before, 1);
  EXPECT_THAT(Messages(), ElementsAre("MD5 mismatch, re-downloading script", "Downloading script",
                                      "Script MD5 mismatch after download"));
}

// The digest is checked on the downloaded bytes before they may replace anything: a wrong body
// leaves the good script byte for byte, and no temporary file behind.
TEST_F(StoreTest, AWrongBodyNeverReplacesTheScript) {
  // Three contents take part: the one on disk, the one asked for and the one served. The computed
  // digest in the message must be that of the served bytes, which tells it apart from a digest of
  // the file on disk.
  const std::string good = "#!/bin/sh\necho good\n";
  dir_.WriteFile("scripts/a.sh", good, 0755);
  http_.Set("/s/a.sh", {.body = "#!/bin/sh\necho tampered\n"});
  absl::Status s = Ensure("a.sh", Md5Hex("#!/bin/sh\necho wanted\n"));
  EXPECT_EQ(s.message(), "script MD5 mismatch after download: expected " +
                             Md5Hex("#!/bin/sh\necho wanted\n") + ", computed " +
                             Md5Hex("#!/bin/sh\necho tampered\n"));
  // The script is present here, so a single download decides the outcome.
  EXPECT_EQ(http_.Hits("/s/a.sh"), 1);
  EXPECT_EQ(testing::ReadFile(Path("a.sh")), good);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Join("scripts")),
                          std::filesystem::directory_iterator()),
            1);
  // A missing script stays missing.
  http_.Set("/s/b.sh", {.body = "#!/bin/sh\necho tampered\n"});
  s = Ensure("b.sh", Md5Hex("wanted"));
  EXPECT_THAT(std::string(s.message()), HasSubstr("script MD5 mismatch after download: "));
  EXPECT_FALSE(std::filesystem::exists(Path("b.sh")));
}

// Any name the file system takes can be downloaded: the temporary name does not grow with it.
TEST_F(StoreTest, TheLongestNameDownloads) {
  // 250 + 3 = 253 bytes, two short of the 255 that common Linux file systems allow for a name. A
  // temporary name made by adding three or more bytes to this one could not be created.
  const std::string name = std::string(250, 'n') + ".sh";
  http_.Set("/s/" + name, {.body = kScript});
  EXPECT_TRUE(Ensure(name, Md5Hex(kScript)).ok());
  EXPECT_EQ(testing::ReadFile(Path(name)), kScript);
}

// The cleanup is done by the constructor, so no download is needed to trigger it. The hidden
// script shows that a leading dot alone does not mark a file as a leftover.
TEST(StoreStart, RemovesTheDownloadsACrashLeftBehind) {
  testing::TempDir dir;
  dir.WriteFile("scripts/.brantix-download-77-3", "partial");
  dir.WriteFile("scripts/a.sh", kScript, 0755);
  dir.WriteFile("scripts/.hidden.sh", kScript, 0755);
  ScriptStore store(dir.Join("scripts"), [] { return std::string(); });
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("scripts"))) {
    left.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before comparing; the dot
  // sorts ahead of the letters.
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre(".hidden.sh", "a.sh"));
}

// Downloads that would hold a call for ever or fill the disk: each fails on its own bound, leaves
// the old script and removes its temporary file.
class HostileServer : public StoreTest {
 protected:
  // Runs one validation of a.sh (present as kScript) through `store`; checks what must hold
  // whatever the failure, and returns it.
  absl::Status Fails(ScriptStore& store, const ctx::CtxPtr& ctx, const std::string& md5) {
    // Rewritten for each attempt, so one test can call this several times and start from the same
    // state.
    dir_.WriteFile("scripts/a.sh", kScript, 0755);
    // The digest is dereferenced unchecked, so md5 must be one that parses. The tests pass "x",
    // which parses but equals no MD5, so a download is sure to be tried. The store given must use
    // this fixture's scripts folder, or the checks below look in the wrong place.
    absl::Status s = store.ensureValidScript(ctx, "a.sh", *digest::Parse(md5));
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(testing::ReadFile(Path("a.sh")), kScript);
    // The script itself is the one entry allowed; a second one would be a temporary file left by
    // the failed download.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Join("scripts")),
                            std::filesystem::directory_iterator()),
              1);
    return s;
  }
  static double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
};

TEST_F(HostileServer, AStalledBodyEndsAtTheCallsDeadlineOrCancellation) {
  http_.Set("/s/a.sh", {.body = std::string(100000, 'x'), .mode = HttpResponse::Mode::kStall});
  auto start = std::chrono::steady_clock::now();
  // The transfer starts and then stalls, so the 500 ms deadline has to interrupt a read that is
  // already waiting. The 5 s limit below leaves room for a slow machine.
  auto [short_ctx, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(500));
  absl::Status s = Fails(store_, short_ctx, "x");
  EXPECT_EQ(s.code(), absl::StatusCode::kDeadlineExceeded) << s;
  EXPECT_THAT(std::string(s.message()), HasSubstr("context deadline exceeded"));
  EXPECT_LT(SecondsSince(start), 5);

  auto [call, cancel_call] = ctx::WithCancel(ctx::Background());
  // The cancel function is copied into the lambda by name because a structured binding could not
  // be captured directly before C++20.
  std::thread canceller([&, cancel_call = cancel_call] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel_call();
  });
  start = std::chrono::steady_clock::now();
  s = Fails(store_, call, "x");
  // Joined before the checks: destroying a thread that is still joinable ends the process.
  canceller.join();
  // Cancellation and an expired deadline must stay distinct codes, so that a caller can tell
  // giving up from running out of time.
  EXPECT_EQ(s.code(), absl::StatusCode::kCancelled) << s;
  EXPECT_LT(SecondsSince(start), 5);
}

TEST_F(HostileServer, AStalledTransferFailsOnItsOwnWithoutADeadline) {
  // The background context used here has no deadline, so the one-second stall limit is what has to
  // end the transfer. The other limits keep their defaults.
  ScriptStore store(dir_.Join("scripts"), [this] { return base_; },
                    {.stall = std::chrono::seconds(1)});
  http_.Set("/s/a.sh", {.body = std::string(100000, 'x'), .mode = HttpResponse::Mode::kStall});
  auto start = std::chrono::steady_clock::now();
  absl::Status s = Fails(store, ctx::Background(), "x");
  EXPECT_THAT(std::string(s.message()), HasSubstr("a.sh: no data received for 1 s"));
  EXPECT_LT(SecondsSince(start), 5);
}

// A server that trickles its body keeps sending bytes, so no stall is seen: the rate and the
// total time bound it, deadline or not.
TEST_F(HostileServer, ATricklingTransferFailsOnItsRateOrItsTotalTime) {
  http_.Set("/s/a.sh", {.body = std::string(1000, 'x'),
                        .mode = HttpResponse::Mode::kTrickle,
                        .trickle = std::chrono::milliseconds(100)});
  // The whole body is 1000 bytes, so even all of it within one window would stay under the 1024
  // bytes/s required.
  ScriptStore slow(dir_.Join("scripts"), [this] { return base_; },
                   {.rate_window = std::chrono::seconds(1)});
  absl::Status s = Fails(slow, ctx::Background(), "x");
  EXPECT_THAT(std::string(s.message()),
              HasSubstr("a.sh: transfer slower than 1024 bytes/s over 1 s"));
  // The required rate is lowered to 1 byte/s so that the trickle passes the rate check and the
  // total time is what ends it.
  ScriptStore long_one(dir_.Join("scripts"), [this] { return base_; },
                       {.min_rate = 1, .max_time = std::chrono::seconds(1)});
  s = Fails(long_one, ctx::Background(), "x");
  EXPECT_THAT(std::string(s.message()), HasSubstr("a.sh: transfer took longer than 1 s"));
}

TEST_F(HostileServer, BodiesPastTheCapAreRefused) {
  // Without end.
  ScriptStore small(dir_.Join("scripts"), [this] { return base_; }, {.max_bytes = 1 << 20});
  http_.Set("/s/a.sh", {.body = std::string(65536, 'x'), .mode = HttpResponse::Mode::kEndless});
  absl::Status s = Fails(small, ctx::Background(), "x");
  EXPECT_THAT(std::string(s.message()), HasSubstr("response body larger than 1048576 bytes"));
  // A small gzip body that unpacks past the real cap: counted after decompression.
  http_.Set("/s/a.sh",
            {.body = std::string((16 << 20) + 1, '\0'), .mode = HttpResponse::Mode::kGzip});
  // store_ has the default limits, and 16 << 20 is 16777216. The body is one byte longer once
  // unpacked, although its zeros compress to far less.
  s = Fails(store_, ctx::Background(), "x");
  EXPECT_EQ(s.message(), "failed to download script: failed to download script from " + base_ +
                             "a.sh: response body larger than 16777216 bytes");
  // Exactly at the cap is fine.
  const std::string full((16 << 20), '\0');
  // With the test above this fixes the comparison: 16777216 bytes pass and 16777217 do not. It
  // goes through Ensure because Fails expects an error and an unchanged script.
  http_.Set("/s/a.sh", {.body = full, .mode = HttpResponse::Mode::kGzip});
  EXPECT_TRUE(Ensure("a.sh", Md5Hex(full)).ok());
}

// No answer is set for this path, so the server replies 404. The phrase appears twice in the
// message because the outer step wraps the text of the inner one.
TEST_F(StoreTest, ANotFoundAnswerNestsItsMessageAndLeavesTheFile) {
  dir_.WriteFile("scripts/a.sh", "old", 0755);
  absl::Status s = Ensure("a.sh", Md5Hex(kScript));
  EXPECT_EQ(s.message(),
            "failed to download script: failed to download script, status code: 404 "
            "(from " +
                base_ + "a.sh)");
  EXPECT_EQ(testing::ReadFile(Path("a.sh")), "old");
  auto failed = testing::LogCapture::Get().WithMsg("Failed to download script");
  // One failure gives two lines: the first carries the status code, the second the script name and
  // the whole error.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_THAT(failed[0], HasSubstr("\"statusCode\":404}"));
  EXPECT_THAT(failed[1], HasSubstr("\"script\":\"a.sh\",\"error\":"));
  // Only 200 counts.
  http_.Set("/s/b.sh", {.status = 204});
  // 204 is in the success range and still refused, so the check is for 200 itself and not for the
  // 2xx class.
  EXPECT_EQ(Ensure("b.sh", "x").message(),
            "failed to download script: failed to download script, status code: 204 (from " +
                base_ + "b.sh)");
  EXPECT_FALSE(std::filesystem::exists(Path("b.sh")));
}

// A body of zero bytes is content like any other: the digest decides, and an empty file is
// written.
TEST_F(StoreTest, AnEmptyBodyIsAnEmptyScript) {
  http_.Set("/s/e.sh", {.body = ""});
  EXPECT_TRUE(Ensure("e.sh", "d41d8cd98f00b204e9800998ecf8427e").ok());
  EXPECT_EQ(testing::ReadFile(Path("e.sh")), "");
}

TEST_F(StoreTest, TheNameIsAppendedToTheBaseAsItStands) {
  // Without the final slash "/s" and "a.sh" join to "/sa.sh". The store inserts nothing, so a
  // configured base must end in a slash if it means a folder.
  base_ = http_.Base() + "/s";
  http_.Set("/sa.sh", {.body = kScript});
  EXPECT_TRUE(Ensure("a.sh", Md5Hex(kScript)).ok());
  EXPECT_EQ(http_.Hits("/sa.sh"), 1);
}

TEST_F(StoreTest, NamesThatAreNotPlainFilesAreRefusedBeforeAnyAccess) {
  // The last name is built with an explicit length; a plain literal would end at its zero byte and
  // become the valid name "a".
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
        std::string("../x"), std::string("a\0b", 3)}) {
    absl::Status s = Ensure(name, "x");
    EXPECT_THAT(std::string(s.message()), HasSubstr("not a plain file name")) << name;
  }
  EXPECT_TRUE(http_.Requests().empty());
  // The folder is missing too, which shows that neither building the store nor refusing a name
  // creates it.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("scripts")));
}

TEST_F(StoreTest, AnUnreadableScriptFailsVerificationWithoutDownload) {
  // A folder stands where the script should be. It exists but cannot be read as a file, and that
  // must not be treated as a missing script, which would start a download.
  std::filesystem::create_directories(Path("d.sh"));
  absl::Status s = Ensure("d.sh", "x");
  EXPECT_EQ(s.message(), "failed to verify script: read " + Path("d.sh") + ": is a directory");
  EXPECT_TRUE(http_.Requests().empty());
}

TEST_F(StoreTest, BodiesCutShortFailAndKeepTheOldScript) {
  const std::string body(200000, 'x');
  for (auto mode : {HttpResponse::Mode::kCutWithLength, HttpResponse::Mode::kCutChunked}) {
    dir_.WriteFile("scripts/a.sh", kScript, 0755);
    http_.Set("/s/a.sh", {.body = body, .mode = mode});
    // The digest given is that of the complete body, and the error must come from writing the
    // broken transfer, before any digest mismatch is reported.
    absl::Status s = Ensure("a.sh", Md5Hex(body));
    EXPECT_THAT(std::string(s.message()),
                HasSubstr("failed to download script: failed to write script file: "));
    EXPECT_EQ(testing::ReadFile(Path("a.sh")), kScript);
    EXPECT_EQ(testing::LogCapture::Get().WithMsg("Failed to write script file").size(), 1u);
    // Cleared so that the count of one holds for each mode separately.
    testing::LogCapture::Get().Clear();
  }
  // A gzip stream cut short may pass as a whole body; the digest still refuses it.
  http_.Set("/s/a.sh", {.body = body, .mode = HttpResponse::Mode::kTruncatedGzip});
  EXPECT_FALSE(Ensure("a.sh", Md5Hex(body)).ok());
}

TEST_F(StoreTest, RedirectsAndGzipAreFollowedAndUndone) {
  // The Location has no host, so it has to be resolved against the address of the request that was
  // redirected.
  http_.Set("/s/r.sh", {.status = 302, .headers = {{"Location", "/elsewhere/r.sh"}}});
  http_.Set("/elsewhere/r.sh", {.body = kScript, .mode = HttpResponse::Mode::kGzip});
  EXPECT_TRUE(Ensure("r.sh", Md5Hex(kScript)).ok());
  EXPECT_EQ(testing::ReadFile(Path("r.sh")), kScript);
  // The last recorded request mentions gzip, so the client offered it; the file must still hold
  // the unpacked bytes, as the digest is that of the plain script.
  EXPECT_THAT(http_.Requests().back(), HasSubstr("gzip"));

  http_.Set("/s/loop.sh", {.status = 302, .headers = {{"Location", "/s/loop.sh"}}});
  absl::Status s = Ensure("loop.sh", "x");
  EXPECT_EQ(s.message(), "failed to download script: failed to download script from " + base_ +
                             "loop.sh: stopped after 10 redirects");
  // The first request plus 10 followed redirects makes 11; the redirect in the eleventh answer is
  // the one refused.
  EXPECT_EQ(http_.Hits("/s/loop.sh"), 11);

  http_.Set("/s/file.sh", {.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
  EXPECT_FALSE(Ensure("file.sh", "x").ok());
  EXPECT_FALSE(std::filesystem::exists(Path("file.sh")));
}

TEST_F(StoreTest, RequestFailuresNameTheUrl) {
  base_ = "";
  EXPECT_EQ(Ensure("a.sh", "x").message(),
            "failed to download script: failed to download script from a.sh: "
            "unsupported protocol scheme \"\"");
  // Port 1 normally has no listener, so the connection fails at once. What follows the address is
  // the system's or library's wording, so the check stops there.
  base_ = "http://127.0.0.1:1/";
  absl::Status s = Ensure("a.sh", "x");
  EXPECT_THAT(std::string(s.message()),
              HasSubstr("failed to download script from http://127.0.0.1:1/a.sh: "));
  auto failed = testing::LogCapture::Get().WithMsg("Failed to download script");
  EXPECT_THAT(failed.back(), HasSubstr("\"script\":\"a.sh\""));
}

TEST_F(StoreTest, ProxiesComeFromTheEnvironmentLowerCaseFirst) {
  // The .invalid domain is reserved and does not resolve, so a download can succeed only through
  // the proxy. A proxied request carries the full address, which is why the answer is stored under
  // it.
  base_ = "http://brantix.invalid/s/";
  http_.Set("http://brantix.invalid/s/p.sh", {.body = kScript});
  setenv("HTTP_PROXY", http_.Base().c_str(), 1);
  EXPECT_TRUE(Ensure("p.sh", Md5Hex(kScript)).ok());
  std::filesystem::remove(Path("p.sh"));
  setenv("http_proxy", http_.Base().c_str(), 1);
  // The upper-case variable now points to a dead port while the lower-case one works, so success
  // shows which of them is used.
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  EXPECT_TRUE(Ensure("p.sh", Md5Hex(kScript)).ok());
  std::filesystem::remove(Path("p.sh"));
  setenv("no_proxy", "brantix.invalid", 1);
  EXPECT_FALSE(Ensure("p.sh", Md5Hex(kScript)).ok());  // direct: the name does not resolve
  // Later tests in this process would otherwise send their requests through these proxies.
  unsetenv("no_proxy");
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  // One hit from each of the two proxied downloads; the direct attempt did not reach the server.
  EXPECT_EQ(http_.Hits("http://brantix.invalid/s/p.sh"), 2);
}

// A digest that names its algorithm is checked with it, and a mismatch names both digests.
TEST_F(StoreTest, PrefixedDigestsAreCheckedWithTheirAlgorithm) {
  http_.Set("/s/a.sh", {.body = kScript});
  absl::StatusOr<std::string> sha256 =
      digest::File(dir_.WriteFile("copy", kScript), digest::Algorithm::kSHA256);
  absl::StatusOr<std::string> sha512 = digest::File(dir_.Join("copy"), digest::Algorithm::kSHA512);
  ASSERT_TRUE(sha256.ok() && sha512.ok());
  // The algorithm name in braces is matched without regard to case, and so are the hex digits
  // after it, unlike a bare digest, which must match as written.
  EXPECT_TRUE(Ensure("a.sh", "{SHA-256}" + *sha256).ok());
  EXPECT_EQ(http_.Hits("/s/a.sh"), 1);
  std::string upper = *sha512;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(Ensure("a.sh", "{sha-512}" + upper).ok());
  EXPECT_EQ(http_.Hits("/s/a.sh"), 1);  // the file already has it

  testing::LogCapture::Get().Clear();
  // 64 hex digits is the right length for SHA-256, so this digest parses and fails at the
  // comparison, not earlier.
  const std::string wrong(64, '0');
  absl::Status s = Ensure("a.sh", "{SHA-256}" + wrong);
  EXPECT_EQ(s.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(s.message(),
            "script SHA-256 mismatch after download: expected " + wrong + ", computed " + *sha256);
  // The script is present and different, so there is one download, and the messages name the
  // algorithm in use.
  EXPECT_THAT(Messages(),
              ElementsAre("SHA-256 mismatch, re-downloading script", "Downloading script",
                          "Script SHA-256 mismatch after download"));
  EXPECT_EQ(testing::ReadFile(Path("a.sh")), kScript);
}

TEST_F(StoreTest, DigestsThatCannotBeReadAreRefusedBeforeAnyAccess) {
  http_.Set("/s/a.sh", {.body = kScript});
  // In turn: one digit too few, an algorithm that is not supported, the right length with a
  // character that is not hex, and a brace that is not closed.
  for (const std::string& stated :
       {"{SHA-256}" + std::string(63, 'a'), std::string("{MD4}31d6cfe0d16ae931b73c59d7e0c089c0"),
        "{SHA-256}" + std::string(63, 'a') + "x", std::string("{SHA-512")}) {
    // Checkout takes the digest as text and parses it itself, so its own refusal is tested here
    // without going through Ensure.
    absl::StatusOr<ScriptStore::Lease> lease = store_.Checkout(ctx::Background(), "a.sh", stated);
    ASSERT_FALSE(lease.ok()) << stated;
    EXPECT_EQ(lease.status().code(), absl::StatusCode::kInvalidArgument) << stated;
    EXPECT_THAT(std::string(lease.status().message()), HasSubstr("script digest \"{")) << stated;
  }
  EXPECT_TRUE(http_.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("scripts")));
}

// Where the crypto library refuses an algorithm the answer says so, before any download; it is
// never taken for a mismatch.
TEST_F(StoreTest, AnAlgorithmTheHostRefusesIsSaidAsSuch) {
  http_.Set("/s/a.sh", {.body = kScript});
  // This restricts OpenSSL's default library context to algorithms with the FIPS property, which
  // MD5 does not have.
  ASSERT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1);
  absl::StatusOr<ScriptStore::Lease> lease =
      store_.Checkout(ctx::Background(), "a.sh", Md5Hex(kScript));
  // Restored before the first ASSERT, which returns from the test on failure and would leave the
  // restriction on for later tests.
  EVP_set_default_properties(nullptr, "");
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(std::string(lease.status().message()),
              HasSubstr("the crypto library of this host refuses MD5"));
  EXPECT_THAT(std::string(lease.status().message()), Not(HasSubstr("mismatch")));
  EXPECT_TRUE(http_.Requests().empty());
}

// Scripts from a private server: its own CA alone is trusted, and the agent shows a client
// certificate; a download that began on https never goes on over plain http.
}  // namespace
}  // namespace brantix::control
