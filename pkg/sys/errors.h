#pragma once

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "pkg/sys/utf8.h"

namespace brantix::sys {

// The system's reason for `err` in lower case, as it reads inside a longer message
// ("no such file or directory").
inline std::string Reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      (s.size() < 2 || !std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

// The system's error number behind a failure, carried beside its words, so that whoever handles
// the failure decides by its cause and never by its text; 0 when it carries none.
inline constexpr char kErrnoPayload[] = "brantix.errno";
inline absl::Status WithErrno(absl::Status status, int err) {
  if (err != 0) status.SetPayload(kErrnoPayload, absl::Cord(std::to_string(err)));
  return status;
}
inline int ErrnoOf(const absl::Status& status) {
  auto p = status.GetPayload(kErrnoPayload);  // (abseil's optional here)
  return p ? std::atoi(std::string(*p).c_str()) : 0;
}

// "op path: reason", the shape of every failed system call on a path (a path past 512 bytes
// cut short: it may come from outside, and the error may reach a peer).
inline absl::Status PathError(const std::string& op, const std::string& path, int err) {
  std::string msg = absl::StrCat(op, " ", Clip(path, 512), ": ", Reason(err));
  switch (err) {
    case ENOENT:
      return WithErrno(absl::NotFoundError(msg), err);
    case EACCES:
    case EPERM:
      return WithErrno(absl::PermissionDeniedError(msg), err);
    default:
      return WithErrno(absl::InternalError(msg), err);
  }
}

// absl here has its own string_view: the message of a status as a std::string_view.
inline std::string_view Text(const absl::Status& s) {
  absl::string_view m = s.message();
  return {m.data(), m.size()};
}

// A status whose code reaches a caller as it is: the control service answers most of its
// handlers' errors UNKNOWN, as it always has; a newer refusal that has a code of its own (a
// script's signature refused: FAILED_PRECONDITION) is marked so.
inline constexpr char kKeepCodePayload[] = "brantix.keep-code";
inline absl::Status KeepCode(absl::Status status) {
  status.SetPayload(kKeepCodePayload, absl::Cord("1"));
  return status;
}
inline bool KeepsCode(const absl::Status& status) {
  return status.GetPayload(kKeepCodePayload).has_value();
}

}  // namespace brantix::sys
