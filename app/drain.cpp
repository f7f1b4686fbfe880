/*
 * Keeps two drains side by side, the operator's and the health checks', and lets the operator's
 * hide the other while it is on. Both are built by Make, which carries over the start of a drain
 * that is already on. Load is meant to come first, as it fills the operator's drain from the file;
 * Set then writes the file before it changes memory, while SetHealth touches memory only. Readers
 * take a copy under the mutex.
 */
#include "app/drain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "absl/strings/str_cat.h"
#include "google/protobuf/util/json_util.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/utf8.h"

namespace brantix::app {
namespace {

// A drain from `source` with `reason` (kept whole up to kMaxReason), on since `was` began when
// `was` is on, else since `now`; or none.
brantix::v1::Drain Make(bool on, const std::string& reason, const char* source,
                        const brantix::v1::Drain& was, std::time_t now) {
  brantix::v1::Drain next;
  if (!on) return next;
  next.set_on(true);
  // Clipping counts bytes and may split a character, so the repair to valid UTF-8 comes after it:
  // a protobuf string field must hold valid UTF-8.
  next.set_reason(sys::ToValidUtf8(sys::Clip(reason, DrainState::kMaxReason)));
  next.set_since_unix(was.on() ? was.since_unix() : static_cast<int64_t>(now));
  next.set_source(source);
  return next;
}

}  // namespace

absl::Status DrainState::Load() {
  if (file_.empty()) return absl::OkStatus();
  absl::StatusOr<std::string> text = sys::ReadFile(file_, size_t{64} * 1024);
  if (!text.ok()) {
    if (text.status().code() == absl::StatusCode::kNotFound) return absl::OkStatus();
    return text.status();
  }
  brantix::v1::Drain kept;
  google::protobuf::util::JsonParseOptions options;
  // A field this build does not know is skipped instead of making the whole state unreadable.
  options.ignore_unknown_fields = true;
  if (auto s = google::protobuf::util::JsonStringToMessage(*text, &kept, options); !s.ok()) {
    return absl::DataLossError(
        absl::StrCat(file_, ": not a drain state: ", s.message().as_string()));
  }
  // Ending a drain leaves a file that says "on" is false, so a file that exists does not by itself
  // mean a drain.
  if (!kept.on()) return absl::OkStatus();
  // Whatever source the file names, a kept drain is the operator's, since only Set writes one.
  kept.set_source("operator");
  std::lock_guard lock(mu_);
  operator_ = std::move(kept);
  return absl::OkStatus();
}

// Set calls this with the mutex held, so two writers never share the ".new" file. It must not take
// the mutex itself.
absl::Status DrainState::Keep(const brantix::v1::Drain& drain) const {
  if (file_.empty()) return absl::OkStatus();
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  // Without this, proto3 JSON leaves out fields at their default and an ended drain would be
  // printed as an empty object.
  options.always_print_primitive_fields = true;
  if (auto s = google::protobuf::util::MessageToJsonString(drain, &text, options); !s.ok()) {
    return absl::InternalError(s.message().as_string());
  }
  text += "\n";
  const std::string dir = std::filesystem::path(file_).parent_path().string();
  if (int err = sys::MakeDirs(dir, 0750); err != 0) return sys::PathError("mkdir", dir, err);
  const std::string tmp = file_ + ".new";
  sys::Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!fd) return sys::PathError("open", tmp, errno);
  // A write may take only part of the text, so the loop goes on from `done`; an interrupted call
  // is simply repeated.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      absl::Status s = sys::PathError("write", tmp, errno);
      unlink(tmp.c_str());
      return s;
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (fsync(fd.get()) != 0) {
    absl::Status s = sys::PathError("fsync", tmp, errno);
    unlink(tmp.c_str());
    return s;
  }
  fd.Reset();
  if (rename(tmp.c_str(), file_.c_str()) != 0) {
    absl::Status s = sys::PathError("rename", file_, errno);
    unlink(tmp.c_str());
    return s;
  }
  // The rename itself reaches the disk with the folder.
  if (sys::Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) fsync(d.get());
  return absl::OkStatus();
}

absl::StatusOr<brantix::v1::Drain> DrainState::Set(bool on, const std::string& reason,
                                                   std::time_t now) {
  std::lock_guard lock(mu_);
  // A drain already in force keeps its start; a new reason replaces the old one.
  brantix::v1::Drain next = Make(on, reason, "operator", operator_, now);
  // Kept first, then put in force: on an error the old drain stays in memory.
  if (absl::Status s = Keep(next); !s.ok()) return s;
  operator_ = next;
  return operator_.on() ? operator_ : health_;  // the drain now in force
}

bool DrainState::SetHealth(bool on, const std::string& reason, std::time_t now) {
  std::lock_guard lock(mu_);
  brantix::v1::Drain next = Make(on, reason, "health", health_, now);
  // Compared after clipping, so two reasons that differ only past the first kMaxReason bytes count
  // as the same. The start time plays no part.
  if (next.on() == health_.on() && next.reason() == health_.reason()) return false;
  health_ = std::move(next);
  return true;
}

brantix::v1::Drain DrainState::Now() const {
  std::lock_guard lock(mu_);
  return operator_.on() ? operator_ : health_;
}

bool DrainState::OperatorOn() const {
  std::lock_guard lock(mu_);
  return operator_.on();
}

bool DrainState::HealthOn() const {
  std::lock_guard lock(mu_);
  return health_.on();
}

// Now takes the mutex and gives a copy, so the text is made without the lock.
std::string DrainState::Refusal() const { return RefusalOf(Now()); }

std::string DrainState::RefusalOf(const brantix::v1::Drain& d) {
  if (!d.on()) return "";
  return d.reason().empty() ? "host is draining" : absl::StrCat("host is draining: ", d.reason());
}

}  // namespace brantix::app
