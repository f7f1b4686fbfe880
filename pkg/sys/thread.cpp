/*
 * Starts named threads and turns a failed start into a status, counting the failures for the whole
 * process.
 */
#include "pkg/sys/thread.h"

#include <pthread.h>

#include <atomic>
#include <string>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "pkg/sys/errors.h"

namespace brantix::sys {
namespace {

std::atomic<uint64_t> failures{0};

}  // namespace

absl::StatusOr<std::thread> StartThread(std::string_view name, std::function<void()> fn) {
  // Linux refuses a thread name of more than 15 bytes, so a longer one is cut here rather than
  // left unset.
  std::string title(name.substr(0, 15));
  try {
    return std::thread([title, fn = std::move(fn)] {
      pthread_setname_np(pthread_self(), title.c_str());
      fn();
    });
  } catch (const std::system_error& e) {
    failures.fetch_add(1, std::memory_order_relaxed);
    return absl::ResourceExhaustedError(
        absl::StrCat("cannot start a thread for ", std::string(name), ": ",
                     Reason(e.code().value())));
  }
}

uint64_t ThreadStartFailures() { return failures.load(std::memory_order_relaxed); }

}  // namespace brantix::sys
