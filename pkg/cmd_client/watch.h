#pragma once

#include <string>

#include "absl/status/status.h"
#include "pkg/cmd_client/start.h"
#include "pkg/ctx/context.h"

namespace brantix::cmd_client {

// Follows a started child to its end: drains its standard output (into `out`, at most
// kMaxStdout bytes: past that the group is killed and `overflowed` set) and standard error
// (into `err`, keeping the end), kills the group when `ct` is cancelled or its deadline passes,
// gives what it left behind holding the pipes kPipeGrace (then kills them), and reaps the child.
// Takes the read ends and the pidfd. Returns the child's wait status as an error.
absl::Status Follow(const Child& child, int out_r, int err_r, const ctx::CtxPtr& ct,
                    std::string& out, std::string& err, bool* overflowed);

}  // namespace brantix::cmd_client
