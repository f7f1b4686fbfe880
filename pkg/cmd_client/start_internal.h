#pragma once

// The fast start, for start.cpp only.

#include "pkg/cmd_client/start.h"

namespace brantix::cmd_client::internal {

// Whether this build has the fast start at all.
extern const bool kHaveFastStart;

// Starts the child by the fast start. `unsupported` is set (and nothing started) when the kernel
// or a seccomp filter refuses what it needs.
absl::StatusOr<Child> FastStart(const char* path, char* const* argv, char* const* envp, int out_w,
                                int err_w, bool* unsupported);

}  // namespace brantix::cmd_client::internal
