// The script store beside other callers and other channels: TLS to the download server, the
// digest of files, and the checkout of a script by calls that run at once.
#include <filesystem>
#include <latch>
#include <thread>

#include "center/control/common.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/certs.h"
#include "testing/http_server.h"
#include "testing/tempdir.h"
#include "testing/tls_front.h"

namespace brantix::control {
namespace {

using testing::Md5Hex;

const std::string kScript = "#!/bin/sh\necho created \"$@\"\n";

class TlsDownload : public ::testing::Test {
 protected:
  TlsDownload()
      : front_(http_.port(), certs_.Crt("server"), certs_.Key("server"), certs_.Crt("ca")),
        store_(dir_.Join("scripts"), [this] { return DownloadChannel(base_, material_); }) {
    base_ = front_.Base() + "/s/";
    auto m = std::make_shared<tlsx::Material>();
    m->ca = certs_.CrtPem("ca");
    m->cert = certs_.CrtPem("client");
    m->key = certs_.KeyPem("client");
    material_ = m;
  }
  absl::Status Ensure(const std::string& name, const std::string& md5) {
    return store_.ensureValidScript(ctx::Background(), name, *digest::Parse(md5));
  }

  const testing::Certs& certs_ = testing::StandardCerts();
  testing::TempDir dir_;
  testing::HttpServer http_;
  testing::TlsFront front_;
  ScriptStore store_;
  std::string base_;
  std::shared_ptr<const tlsx::Material> material_;
};

TEST_F(TlsDownload, APrivateCaAndAClientCertificate) {
  http_.Set("/s/a.sh", {.body = kScript});
  EXPECT_TRUE(Ensure("a.sh", Md5Hex(kScript)).ok());
  EXPECT_EQ(testing::ReadFile(dir_.Join("scripts/a.sh")), kScript);

  // Another CA: the server is not trusted.
  auto other_ca = std::make_shared<tlsx::Material>(*material_);
  other_ca->ca = certs_.CrtPem("ca2");
  material_ = other_ca;
  http_.Set("/s/b.sh", {.body = kScript});
  EXPECT_FALSE(Ensure("b.sh", Md5Hex(kScript)).ok());
  // No client certificate: the server refuses the handshake.
  auto no_client = std::make_shared<tlsx::Material>();
  no_client->ca = certs_.CrtPem("ca");
  material_ = no_client;
  int before = front_.FailedHandshakes();
  EXPECT_FALSE(Ensure("b.sh", Md5Hex(kScript)).ok());
  EXPECT_GT(front_.FailedHandshakes(), before);
  EXPECT_EQ(http_.Hits("/s/b.sh"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("scripts/b.sh")));
}

TEST_F(TlsDownload, RedirectsStayOnHttps) {
  http_.Set("/s/same.sh", {.status = 302, .headers = {{"Location", front_.Base() + "/t/same.sh"}}});
  http_.Set("/t/same.sh", {.body = kScript});
  absl::Status same = Ensure("same.sh", Md5Hex(kScript));
  EXPECT_TRUE(same.ok()) << same;

  const std::string plain = http_.Base() + "/t/down.sh";
  http_.Set("/s/down.sh", {.status = 302, .headers = {{"Location", plain}}});
  http_.Set("/t/down.sh", {.body = kScript});
  absl::Status s = Ensure("down.sh", Md5Hex(kScript));
  EXPECT_EQ(s.message(), "failed to download script: failed to download script from " + base_ +
                             "down.sh: refused a redirect to " + plain +
                             ": a download that began on https stays on https");
  EXPECT_EQ(http_.Hits("/t/down.sh"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("scripts/down.sh")));
}

TEST(MD5, OfFiles) {
  testing::TempDir dir;
  EXPECT_EQ(*calculateMD5(dir.WriteFile("e", "")), "d41d8cd98f00b204e9800998ecf8427e");
  std::string big(3 << 20, 'q');
  EXPECT_EQ(*calculateMD5(dir.WriteFile("b", big)), Md5Hex(big));
  EXPECT_EQ(calculateMD5(dir.Join("none")).status().message(),
            "open " + dir.Join("none") + ": no such file or directory");
  EXPECT_TRUE(*verifyScript(dir.Join("e"), *digest::Parse("d41d8cd98f00b204e9800998ecf8427e")));
  EXPECT_FALSE(*verifyScript(dir.Join("e"), *digest::Parse("D41D8CD98F00B204E9800998ECF8427E")));
}

// Calls that find a new script missing wait for its one download, then run side by side: each
// holds its lease (its run) until all four have theirs.
TEST(Checkout, ANewScriptIsFetchedOnceAndThenRunsInParallel) {
  testing::TempDir dir;
  testing::HttpServer http;
  ScriptStore store(dir.Join("scripts"), [&] { return http.Base() + "/"; });
  const std::string body = "#!/bin/sh\necho made\n";
  http.Set("/new.sh", {.body = body});
  constexpr int kCalls = 4;
  std::latch all_hold(kCalls);
  std::vector<absl::Status> got(kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] {
      auto [ctx, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20));
      absl::StatusOr<ScriptStore::Lease> lease = store.Checkout(ctx, "new.sh", Md5Hex(body));
      got[i] = lease.status();
      all_hold.count_down();
      if (lease.ok()) all_hold.wait();  // the run: the lease is held until every call has one
    });
  }
  for (std::thread& t : calls) t.join();
  for (const absl::Status& s : got) EXPECT_TRUE(s.ok()) << s;
  EXPECT_EQ(http.Hits("/new.sh"), 1);
}

TEST(Checkout, AReplacementWaitsForRunningCallsWithinTheCallsDeadline) {
  testing::TempDir dir;
  testing::HttpServer http;
  ScriptStore store(dir.Join("scripts"), [&] { return http.Base() + "/"; });
  const std::string v1 = "#!/bin/sh\necho 1\n", v2 = "#!/bin/sh\necho 2\n";
  dir.WriteFile("scripts/s.sh", v1, 0755);
  http.Set("/s.sh", {.body = v2});

  auto running = store.Checkout(ctx::Background(), "s.sh", Md5Hex(v1));
  ASSERT_TRUE(running.ok());
  // Another call of the same version runs beside it.
  auto beside = store.Checkout(ctx::Background(), "s.sh", Md5Hex(v1));
  ASSERT_TRUE(beside.ok());
  beside->Release();
  // A call that needs the new version may not replace the file under the running one.
  auto [short_ctx, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(200));
  auto waited = store.Checkout(short_ctx, "s.sh", Md5Hex(v2));
  EXPECT_EQ(waited.status().message(), "context deadline exceeded");
  EXPECT_EQ(http.Hits("/s.sh"), 0);
  EXPECT_EQ(testing::ReadFile(dir.Join("scripts/s.sh")), v1);
  // Once the run has ended it can.
  running->Release();
  auto replaced = store.Checkout(ctx::Background(), "s.sh", Md5Hex(v2));
  ASSERT_TRUE(replaced.ok()) << replaced.status();
  EXPECT_EQ(testing::ReadFile(dir.Join("scripts/s.sh")), v2);
}

}  // namespace
}  // namespace brantix::control
