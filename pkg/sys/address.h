#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace brantix::sys {

// "host:port", the host a name or an address (IPv6 in brackets) and possibly empty.
struct HostPort {
  std::string host;  // without brackets
  int port = 0;
};

// A host as a configuration writes it, parsed once: every address (empty), a literal IPv4 or
// IPv6 address (an IPv6 one is written in brackets), or a name to look up.
struct Host {
  enum class Kind { kEvery, kIPv4, kIPv6, kName };
  Kind kind = Kind::kEvery;
  std::string name;  // without brackets: "", "127.0.0.1", "::1", "::", "db.example"

  // Every address of the host: empty, "0.0.0.0" or "::".
  bool wildcard() const;
  // The host as written: an IPv6 address in brackets ("[::1]").
  std::string text() const;
  // The address a connection from this machine to a listener on this host goes to: the
  // loopback address of the wildcard's family (127.0.0.1, or ::1 for "::"), else the host.
  Host Local() const;
};

// 127.0.0.1.
inline Host LoopbackHost() { return {Host::Kind::kIPv4, "127.0.0.1"}; }

// Parses a host as written ("[::1]", "[::]", "0.0.0.0", "", "db.example"). The message says what
// is wrong: "an IPv6 host goes in brackets", "unclosed [", "not an IPv6 address in brackets",
// "a host holds no blanks, slashes or control characters".
absl::StatusOr<Host> ParseHost(std::string_view text);

// The addresses of `host` on `port`, to listen on (`passive`) or to connect to: a literal is
// taken as it is, without a lookup; a name and the empty host as Resolve below.
absl::StatusOr<std::vector<sockaddr_storage>> Resolve(const Host& host, int port, bool passive);

// Splits "host:port" (an IPv6 host in brackets) and checks that the port is a number from
// `min_port` to 65535. The message says what is wrong: "no port", "unclosed [", "an IPv6 host
// goes in brackets", "port must be from 1 to 65535".
absl::StatusOr<HostPort> SplitHostPort(std::string_view address, int min_port = 1);

// What is wrong with `address` as a peer's "host:port" (`need_host`) or a listening "[host]:port"
// (port 0 allowed), in words for its message; empty when nothing is. A URL gets what to write
// instead: "a URL; write host:port without the scheme, as \"127.0.0.1:8080\"".
std::string AddressProblem(std::string_view address, bool need_host);

// "host:port" again, the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, int port);

// A socket address as "ADDRESS:PORT" in a form both sides agree on: an IPv4 address mapped into
// IPv6 reads as the IPv4 address ("127.0.0.1:5000", "[::1]:5000").
std::string AddressText(const sockaddr* addr, socklen_t len);

// The same form for a gRPC peer text ("ipv4:127.0.0.1:5000", "ipv6:[::1]:5000",
// "ipv6:%5B::1%5D:5000"); empty when it is not an IP address.
std::string PeerAddressText(std::string_view peer);

// The addresses `host` stands for, to listen on (empty host: every address, the dual-stack IPv6
// wildcard first when the host has IPv6) or to connect to. "lookup HOST: no such host".
absl::StatusOr<std::vector<sockaddr_storage>> Resolve(const std::string& host, int port,
                                                      bool passive);

}  // namespace brantix::sys
