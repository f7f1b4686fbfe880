/*
 * Checks host parsing and the resolving of literals, with no name lookup. One table runs each text
 * through ParseHost and compares either the error or the parsed host and what its methods make of
 * it; the second test turns two literals into socket addresses and reads them back with
 * AddressText.
 */
#include "pkg/sys/address.h"

#include <arpa/inet.h>

#include "gtest/gtest.h"

namespace brantix::sys {
namespace {

TEST(Address, HostsAsAConfigurationWritesThem) {
  using K = Host::Kind;
  // A row with an `error` is compared on the message alone; its other fields are fillers.
  struct Case {
    std::string text;
    K kind;
    std::string name, error;  // error: the message when it does not parse
    bool wildcard;
    std::string local;  // the host a local connection goes to
  } cases[] = {
      {"", K::kEvery, "", "", true, "127.0.0.1"},
      {"0.0.0.0", K::kIPv4, "0.0.0.0", "", true, "127.0.0.1"},
      {"127.0.0.1", K::kIPv4, "127.0.0.1", "", false, "127.0.0.1"},
      {"[::1]", K::kIPv6, "::1", "", false, "[::1]"},
      {"[::]", K::kIPv6, "::", "", true, "[::1]"},
      {"[2001:db8::7]", K::kIPv6, "2001:db8::7", "", false, "[2001:db8::7]"},
      {"agent.example", K::kName, "agent.example", "", false, "agent.example"},
      {"::1", K::kEvery, "", "an IPv6 host goes in brackets", false, ""},
      {"[::1", K::kEvery, "", "unclosed [", false, ""},
      {"[example]", K::kEvery, "", "not an IPv6 address in brackets", false, ""},
      {"[127.0.0.1]", K::kEvery, "", "not an IPv6 address in brackets", false, ""},
      {"http://0.0.0.0", K::kEvery, "", "an IPv6 host goes in brackets", false, ""},
      {"a b", K::kEvery, "", "a host holds no blanks, slashes or control characters", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    absl::StatusOr<Host> h = ParseHost(c.text);
    if (!c.error.empty()) {
      EXPECT_EQ(h.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(h.ok()) << h.status();
    EXPECT_EQ(h->kind, c.kind);
    EXPECT_EQ(h->name, c.name);
    // Parsing and writing back must give the text unchanged, brackets included.
    EXPECT_EQ(h->text(), c.text);
    EXPECT_EQ(h->wildcard(), c.wildcard);
    // Compared as text, so the IPv6 loopback appears in brackets.
    EXPECT_EQ(h->Local().text(), c.local);
  }
}

// A literal is taken as it is, in its own family, with no lookup.
TEST(Address, LiteralsResolveToThemselves) {
  absl::StatusOr<std::vector<sockaddr_storage>> v6 = Resolve(ParseHost("[::1]").value(), 80, false);
  ASSERT_TRUE(v6.ok()) << v6.status();
  ASSERT_EQ(v6->size(), 1u);
  // The storage is larger than the address in it, so the length passed is that of the family's own
  // struct.
  EXPECT_EQ(AddressText(reinterpret_cast<const sockaddr*>(&v6->front()), sizeof(sockaddr_in6)),
            "[::1]:80");
  // Passive this time, which for a literal makes no difference to the address.
  absl::StatusOr<std::vector<sockaddr_storage>> v4 =
      Resolve(ParseHost("192.0.2.9").value(), 443, true);
  ASSERT_TRUE(v4.ok()) << v4.status();
  EXPECT_EQ(AddressText(reinterpret_cast<const sockaddr*>(&v4->front()), sizeof(sockaddr_in)),
            "192.0.2.9:443");
}

}  // namespace
}  // namespace brantix::sys
