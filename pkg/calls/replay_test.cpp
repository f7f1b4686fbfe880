#include "pkg/calls/replay.h"

#include <vector>

#include "gtest/gtest.h"
#include "testing/fake_clock.h"

namespace brantix::calls {
namespace {

struct Caller {
  std::string address;
  std::vector<std::string> names;
};
std::string Key(const Caller& c, std::string_view method, const std::string& key) {
  return ScopedKey(CallerScope(c.address, c.names), method, key);
}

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
    EXPECT_EQ(Key(c.a, "CreateVM", "k1") == Key(c.b, "CreateVM", "k1"), c.same)
        << c.a.address << " " << c.b.address;
  }
  const Caller one{"ipv4:192.0.2.1:53012", {}};
  EXPECT_NE(Key(one, "CreateVM", "k1"), Key(one, "DeleteVM", "k1"));
  EXPECT_EQ(Key(one, "CreateVM", ""), "");
  EXPECT_EQ(KeyOf(Key(one, "CreateVM", "k1")), "k1");
  EXPECT_EQ(ScopeOf(Key(one, "CreateVM", "k1")), "peer:ipv4:192.0.2.1");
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
  cache.Put(Key(b, "CreateVM", "b1"), "id",
            {.code = 0, .message = "", .response = "r", .call_id = "c"});
  for (int i = 1; i <= 5; ++i) {
    cache.Put(Key(a, "CreateVM", "a" + std::to_string(i)), "id",
              {.code = 0, .message = "", .response = "r", .call_id = "c"});
  }
  EXPECT_EQ(cache.entries(), 4u);  // b's one and a's last three
  EXPECT_TRUE(cache.Find(Key(b, "CreateVM", "b1")));
  EXPECT_FALSE(cache.Find(Key(a, "CreateVM", "a2")));
  EXPECT_TRUE(cache.Find(Key(a, "CreateVM", "a3")));
  EXPECT_TRUE(cache.Find(Key(a, "CreateVM", "a5")));
  // Another caller's key is not found under one's own.
  EXPECT_FALSE(cache.Find(Key(a, "CreateVM", "b1")));
  EXPECT_FALSE(cache.Find(Key(b, "CreateVM", "a5")));
}

// The bounds of the whole cache: the oldest answers go first, past the count or the bytes; an
// answer larger than a bound is never kept; every answer goes once it is `keep` old, and all of
// them when keep becomes 0.
TEST(ReplayCache, KeepsWithinItsBoundsOldestFirst) {
  testing::FakeClock clock;
  ReplayCache cache({.keep = std::chrono::seconds(60),
                     .max_entries = 3,
                     .max_bytes = 1000,
                     .caller_entries = 100,
                     .caller_bytes = 1000},
                    &clock);
  auto put = [&](const std::string& key, size_t size) {
    cache.Put(key, "id",
              {.code = 0, .message = "", .response = std::string(size, 'r'), .call_id = ""});
  };
  for (const char* k : {"k1", "k2", "k3", "k4"}) put(k, 1);
  EXPECT_EQ(cache.entries(), 3u);
  EXPECT_FALSE(cache.Find("k1"));
  EXPECT_TRUE(cache.Find("k4"));

  put("big", 600);  // past the bytes with what is kept: the oldest go until it fits
  EXPECT_TRUE(cache.Find("big"));
  EXPECT_LE(cache.bytes(), 1000u);
  put("big2", 600);
  EXPECT_FALSE(cache.Find("big"));
  EXPECT_TRUE(cache.Find("big2"));
  put("huge", 2000);  // larger than the bound: not kept, and nothing else lost for it
  EXPECT_FALSE(cache.Find("huge"));
  EXPECT_TRUE(cache.Find("big2"));

  clock.Advance(std::chrono::seconds(30));
  put("late", 1);
  clock.Advance(std::chrono::seconds(30));  // big2 is 60 s old, late 30 s
  EXPECT_FALSE(cache.Find("big2"));
  EXPECT_TRUE(cache.Find("late"));

  cache.SetKeep(std::chrono::seconds(0));
  EXPECT_EQ(cache.entries(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  put("after", 1);
  EXPECT_FALSE(cache.Find("after"));
}

}  // namespace
}  // namespace brantix::calls
