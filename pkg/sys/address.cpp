/*
 * Turns the text of hosts, ports and peers into socket addresses and back into one common form.
 * ParseHost and SplitHostPort check configuration text without looking a name up; the Resolve
 * overloads produce socket addresses, going to getaddrinfo only for names and the empty host.
 * AddressText is the way back, and PeerAddressText reaches the same form by building a socket
 * address and handing it to AddressText. No state is kept between calls.
 */
#include "pkg/sys/address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"

namespace brantix::sys {

bool Host::wildcard() const {
  return kind == Kind::kEvery || name == "0.0.0.0" || (kind == Kind::kIPv6 && name == "::");
}

std::string Host::text() const { return kind == Kind::kIPv6 ? "[" + name + "]" : name; }

Host Host::Local() const {
  if (!wildcard()) return *this;
  if (kind == Kind::kIPv6) return {Kind::kIPv6, "::1"};
  return {Kind::kIPv4, "127.0.0.1"};
}

absl::StatusOr<Host> ParseHost(std::string_view text) {
  if (text.empty()) return Host{};
  // Only a place for inet_pton to write: the calls below serve as checks, and the Host keeps the
  // text as written. Room for an IPv6 address is enough for an IPv4 one too.
  unsigned char buf[sizeof(in6_addr)];
  if (text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return absl::InvalidArgumentError("unclosed [");
    std::string inner(text.substr(1, text.size() - 2));
    if (inet_pton(AF_INET6, inner.c_str(), buf) != 1) {
      return absl::InvalidArgumentError("not an IPv6 address in brackets");
    }
    return Host{Host::Kind::kIPv6, inner};
  }
  std::string name(text);
  if (name.find(':') != std::string::npos) {
    return absl::InvalidArgumentError("an IPv6 host goes in brackets");
  }
  if (inet_pton(AF_INET, name.c_str(), buf) == 1) return Host{Host::Kind::kIPv4, name};
  if (std::any_of(name.begin(), name.end(), [](char c) {
        // The cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative where char is
        // signed and so being refused as blanks.
        return static_cast<unsigned char>(c) <= ' ' || c == '/' || c == 0x7f;
      })) {
    return absl::InvalidArgumentError("a host holds no blanks, slashes or control characters");
  }
  return Host{Host::Kind::kName, name};
}

absl::StatusOr<std::vector<sockaddr_storage>> Resolve(const Host& host, int port, bool passive) {
  if (host.kind != Host::Kind::kIPv4 && host.kind != Host::Kind::kIPv6) {
    return Resolve(host.name, port, passive);
  }
  sockaddr_storage ss{};
  if (host.kind == Host::Kind::kIPv4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    // Relies on ParseHost having accepted `name` as a literal of this family.
    inet_pton(AF_INET, host.name.c_str(), &a->sin_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.name.c_str(), &a->sin6_addr);
  }
  return std::vector<sockaddr_storage>{ss};
}

absl::StatusOr<HostPort> SplitHostPort(std::string_view address, int min_port) {
  // The last colon, so that "[::1]:80" splits after the bracket. A bare "::1" leaves ":" as its
  // host, and the colon in it brings the message about brackets.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return absl::InvalidArgumentError("no port");
  std::string_view h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return absl::InvalidArgumentError("unclosed [");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return absl::InvalidArgumentError("an IPv6 host goes in brackets");
  }
  std::string_view p = address.substr(colon + 1);
  int64_t n = 0;
  // Digits are checked first because SimpleAtoi also takes signs and surrounding blanks, as in
  // "+80". A number too large for int64_t makes it return false and gets the same message.
  if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      !absl::SimpleAtoi(absl::string_view(p.data(), p.size()), &n) || n < min_port || n > 65535) {
    return absl::InvalidArgumentError(absl::StrCat("port must be from ", min_port, " to 65535"));
  }
  return HostPort{std::string(h), static_cast<int>(n)};
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) {
    return absl::StrCat("[", absl::string_view(host.data(), host.size()), "]:", port);
  }
  return absl::StrCat(absl::string_view(host.data(), host.size()), ":", port);
}

std::string AddressText(const sockaddr* addr, socklen_t len) {
  char text[INET6_ADDRSTRLEN] = {0};
  // The length is checked before the cast, so a short address is not read past its end; it gives
  // an empty string, as other families do.
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return absl::StrCat(text, ":", ntohs(a->sin_port));
  }
  if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, a->sin6_addr.s6_addr + 12, text, sizeof text);
      return absl::StrCat(text, ":", ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return absl::StrCat("[", text, "]:", ntohs(a->sin6_port));
  }
  return "";
}

std::string PeerAddressText(std::string_view peer) {
  size_t scheme = peer.find(':');
  if (scheme == std::string_view::npos) return "";
  std::string_view kind = peer.substr(0, scheme);
  if (kind != "ipv4" && kind != "ipv6") return "";
  // Only escaped brackets are decoded: "ipv6:%5B::1%5D:5000" becomes "[::1]:5000", which
  // SplitHostPort can take.
  std::string rest =
      absl::StrReplaceAll(absl::string_view(peer.data() + scheme + 1, peer.size() - scheme - 1),
                          {{"%5B", "["}, {"%5D", "]"}, {"%5b", "["}, {"%5d", "]"}});
  absl::StatusOr<HostPort> hp = SplitHostPort(rest, 0);
  if (!hp.ok()) return "";
  // Going through the binary form makes spellings agree: "[0:0:0:0:0:0:0:1]:5000" comes out as
  // "[::1]:5000", and a mapped address as its IPv4 one.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (kind == "ipv4") {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(hp->port));
    if (inet_pton(AF_INET, hp->host.c_str(), &a->sin_addr) != 1) return "";
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(hp->port));
    if (inet_pton(AF_INET6, hp->host.c_str(), &a->sin6_addr) != 1) return "";
    len = sizeof *a;
  }
  return AddressText(reinterpret_cast<const sockaddr*>(&ss), len);
}

absl::StatusOr<std::vector<sockaddr_storage>> Resolve(const std::string& host, int port,
                                                      bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type asked for, getaddrinfo does not repeat an address for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // A null host means the wildcard address with AI_PASSIVE and the loopback address without it.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return absl::InvalidArgumentError(absl::StrCat("lookup ", host, ": no such host"));
  std::vector<sockaddr_storage> out;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof ss));
    out.push_back(ss);
  }
  freeaddrinfo(res);
  if (host.empty()) {
    // The wildcard: the dual-stack IPv6 address alone when there is one.
    auto v6 = std::find_if(out.begin(), out.end(),
                           [](const sockaddr_storage& s) { return s.ss_family == AF_INET6; });
    // The braces copy the address before the vector is overwritten, so `v6` may point into `out`.
    if (v6 != out.end()) out = {*v6};
  }
  if (out.empty())
    return absl::InvalidArgumentError(absl::StrCat("lookup ", host, ": no such host"));
  return out;
}

std::string AddressProblem(std::string_view value, bool need_host) {
  absl::StatusOr<HostPort> hp = SplitHostPort(value, need_host ? 1 : 0);
  absl::Status split = hp.status();
  if (split.ok() && need_host && hp->host.empty()) split = absl::InvalidArgumentError("no host");
  // A URL is the usual slip: say what to write instead.
  size_t scheme = value.find("://");
  // An OK status has an empty message, which is the answer for an address with no problem.
  if (scheme == std::string_view::npos) return std::string(split.message());
  std::string_view rest = value.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  return absl::StrCat("a URL; write ", need_host ? "host:port" : "[host]:port",
                      " without the scheme, as \"", absl::string_view(rest.data(), rest.size()),
                      "\"");
}

}  // namespace brantix::sys
