#pragma once

#include <cstdint>

namespace brantix::grpcx {

// Keeps the control port's listener alive when descriptors run short. gRPC's listener (1.51)
// stops accepting on a port for good once accept4 fails for want of a descriptor, which left the
// port deaf after a flood of connections. The agent defines accept4 itself, and gRPC's call
// binds to it: a connection that would take one of the descriptors kept for control calls
// (numbers from `keep_from` on), or that cannot be accepted for want of a descriptor, is taken
// and closed at once (a spare descriptor makes room), together with the rest of the backlog, and
// the listener is told to wait for the next one.
//
// `keep_from` 0 keeps nothing aside (only the shortage is handled). Call before the server
// starts; the binary must export accept4 (-Wl,--export-dynamic-symbol=accept4).
void GuardAccept(int keep_from);

// Connections refused so far by the guard.
uint64_t ConnectionsShed();

// Whether gRPC's accept4 is this guard's (the binary exports it).
bool AcceptGuarded();

}  // namespace brantix::grpcx
