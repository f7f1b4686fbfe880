#pragma once

namespace brantix::testing {

// A free TCP port on 127.0.0.1 (free at the time of asking).
int FreePort();

// A socket listening on 127.0.0.1 at a free port that never accepts; its port in `*port`.
int ListenLoopback(int* port);

}  // namespace brantix::testing
