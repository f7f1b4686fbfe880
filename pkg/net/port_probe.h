#pragma once

#include <chrono>
#include <string>

#include "pkg/net/listener.h"

namespace brantix::net {

// Whether `listener` (listening on `host`) takes a new connection within `limit`: the probe
// connects to its port and waits until the listener says it accepted the connection, without
// speaking any protocol, so it works for plaintext and TLS ports alike. An empty or wildcard
// host is probed on the loopback address.
bool AcceptsConnections(Listener& listener, const sys::Host& host, std::chrono::milliseconds limit);

}  // namespace brantix::net
