#pragma once

#include <chrono>
#include <string>

namespace brantix::grpcx {

// Whether the listener at `host`:`port` takes a new connection within `limit`: the probe
// connects and waits until the server side of the connection belongs to the process (accepted),
// without speaking any protocol, so it works for plaintext and TLS ports alike. An empty or
// wildcard host is probed on the loopback address.
bool AcceptsConnections(const std::string& host, int port, std::chrono::milliseconds limit);

}  // namespace brantix::grpcx
