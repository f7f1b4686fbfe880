#include "pkg/grpcx/replay.h"

#include <vector>

#include "gtest/gtest.h"
#include "testing/fake_clock.h"

namespace brantix::grpcx {
namespace {

// A kept answer and every message made of it share one buffer: the messages refer to the kept
// bytes, which live until the last message has gone.
TEST(Encoded, EveryCallerSharesOneBuffer) {
  ReplayCache cache({});
  cache.Put("k", "id",
            {.code = 0, .message = "", .response = std::string(1 << 20, 'x'), .call_id = "c"});
  std::optional<ReplayCache::Found> found = cache.Find("k");
  ASSERT_TRUE(found);
  const Encoded& kept = found->answer.response;
  std::vector<grpc::ByteBuffer> messages;
  for (int i = 0; i < 100; ++i) messages.push_back(kept.Message());
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(messages.back().Dump(&slices).ok());
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(static_cast<const void*>(slices[0].begin()),
            static_cast<const void*>(kept.str().data()))
      << "the message is a copy";
  EXPECT_EQ(kept.holders(), 102);  // the cache, what Find gave, and the messages
  slices.clear();
  messages.clear();
  EXPECT_EQ(kept.holders(), 2);
  // An empty answer is still one (empty) message.
  grpc::ByteBuffer none = Encoded().Message();
  EXPECT_TRUE(none.Valid());
  EXPECT_EQ(none.Length(), 0u);
}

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
