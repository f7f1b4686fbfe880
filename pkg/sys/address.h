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

// Splits "host:port" (an IPv6 host in brackets) and checks that the port is a number from
// `min_port` to 65535. The message says what is wrong: "no port", "unclosed [", "an IPv6 host
// goes in brackets", "port must be from 1 to 65535".
absl::StatusOr<HostPort> SplitHostPort(std::string_view address, int min_port = 1);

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
