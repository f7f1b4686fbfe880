#include "pkg/grpcx/replay.h"

#include "gtest/gtest.h"
#include "testing/fake_clock.h"

namespace brantix::grpcx {
namespace {

TEST(ScopedKey, ByCallerAndMethodWhateverTheConnection) {
  struct Case {
    Caller a, b;
    bool same;
  } cases[] = {
      // A retry comes by another connection: another port, the same caller.
      {{"ipv4:192.0.2.1:53012", {}}, {"ipv4:192.0.2.1:40001", {}}, true},
      {{"ipv6:[2001:db8::1]:53012", {}}, {"ipv6:[2001:db8::1]:1", {}}, true},
      {{"ipv4:192.0.2.1:53012", {}}, {"ipv4:192.0.2.2:53012", {}}, false},
      {{"ipv6:[2001:db8::1]:53012", {}}, {"ipv6:[2001:db8::2]:53012", {}}, false},
      // Under mutual TLS the certificate's name, in any case, from anywhere.
      {{"ipv4:192.0.2.1:1", {"Service.Example"}}, {"ipv4:192.0.2.9:2", {"service.example"}}, true},
      {{"ipv4:192.0.2.1:1", {"a.example"}}, {"ipv4:192.0.2.1:1", {"b.example"}}, false},
      {{"ipv4:192.0.2.1:1", {"a.example"}}, {"ipv4:192.0.2.1:1", {}}, false},
      {{"unix:/run/x.sock", {}}, {"unix:/run/x.sock", {}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScopedKey(c.a, "CreateVM", "k1") == ScopedKey(c.b, "CreateVM", "k1"), c.same)
        << c.a.address << " " << c.b.address;
  }
  const Caller one{"ipv4:192.0.2.1:53012", {}};
  EXPECT_NE(ScopedKey(one, "CreateVM", "k1"), ScopedKey(one, "DeleteVM", "k1"));
  EXPECT_EQ(ScopedKey(one, "CreateVM", ""), "");
  EXPECT_EQ(KeyOf(ScopedKey(one, "CreateVM", "k1")), "k1");
  EXPECT_EQ(ScopeOf(ScopedKey(one, "CreateVM", "k1")), "peer:ipv4:192.0.2.1");
}

// One caller's traffic takes only its own share: past it, its own oldest answers go, never
// another caller's.
TEST(ReplayCache, EachCallerHasItsShare) {
  testing::FakeClock clock;
  ReplayCache cache({.keep = std::chrono::seconds(600),
                     .max_entries = 8,
                     .max_bytes = 1 << 20,
                     .caller_entries = 3,
                     .caller_bytes = 1 << 20},
                    &clock);
  const Caller a{"ipv4:192.0.2.1:1", {}}, b{"ipv4:192.0.2.2:1", {}};
  cache.Put(ScopedKey(b, "CreateVM", "b1"), "id",
            {.code = 0, .message = "", .response = "r", .call_id = "c"});
  for (int i = 1; i <= 5; ++i) {
    cache.Put(ScopedKey(a, "CreateVM", "a" + std::to_string(i)), "id",
              {.code = 0, .message = "", .response = "r", .call_id = "c"});
  }
  EXPECT_EQ(cache.entries(), 4u);  // b's one and a's last three
  EXPECT_TRUE(cache.Find(ScopedKey(b, "CreateVM", "b1")));
  EXPECT_FALSE(cache.Find(ScopedKey(a, "CreateVM", "a2")));
  EXPECT_TRUE(cache.Find(ScopedKey(a, "CreateVM", "a3")));
  EXPECT_TRUE(cache.Find(ScopedKey(a, "CreateVM", "a5")));
  // Another caller's key is not found under one's own.
  EXPECT_FALSE(cache.Find(ScopedKey(a, "CreateVM", "b1")));
  EXPECT_FALSE(cache.Find(ScopedKey(b, "CreateVM", "a5")));
}

}  // namespace
}  // namespace brantix::grpcx
