#include "pkg/sys/errors.h"

#include <cerrno>

#include "gtest/gtest.h"

namespace brantix::sys {
namespace {

// A failure keeps its error number beside its words, whatever the code it maps to; a failure
// without one says 0, and a status made again from a failure's parts keeps it only when asked.
TEST(Errors, TheErrorNumberTravelsBesideTheWords) {
  struct Case {
    int err;
    absl::StatusCode code;
  } cases[] = {{ENOENT, absl::StatusCode::kNotFound},
               {EACCES, absl::StatusCode::kPermissionDenied},
               {EPERM, absl::StatusCode::kPermissionDenied},
               {ENOSPC, absl::StatusCode::kInternal}};
  for (const Case& c : cases) {
    absl::Status s = PathError("inotify_add_watch", "/etc/libvirt/qemu", c.err);
    EXPECT_EQ(s.code(), c.code) << c.err;
    EXPECT_EQ(ErrnoOf(s), c.err);
    EXPECT_EQ(std::string(Text(s)), "inotify_add_watch /etc/libvirt/qemu: " + Reason(c.err));
  }
  EXPECT_EQ(ErrnoOf(absl::InternalError("no space left on device")), 0) << "read from the words";
  EXPECT_EQ(ErrnoOf(WithErrno(absl::UnavailableError("bind"), EADDRINUSE)), EADDRINUSE);
  EXPECT_EQ(ErrnoOf(WithErrno(absl::UnavailableError("x"), 0)), 0);
}

}  // namespace
}  // namespace brantix::sys
