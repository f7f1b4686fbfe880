#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

#include "absl/status/statusor.h"

namespace brantix::sys {

// Starts `fn` on a new thread named `name` (at most 15 bytes show in ps). When the system gives
// no thread (a task or memory limit), the error says so and names the thread: the caller fails
// what needed it, never the process.
absl::StatusOr<std::thread> StartThread(std::string_view name, std::function<void()> fn);

// Threads that could not be started so far, in the whole process.
uint64_t ThreadStartFailures();

}  // namespace brantix::sys
