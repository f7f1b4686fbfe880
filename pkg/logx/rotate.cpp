/*
 * Appends log lines to one file, renames that file to a time-stamped backup before a write would
 * pass the size limit, and prunes old backups on a background thread. A write looks at whether the
 * path still names the open file, opens or rotates as needed, and then writes; a batch is cut into
 * such writes at line ends. The file state is guarded by mu_, the clean-up flags by cleanup_mu_,
 * which may be taken while mu_ is held but not the other way round. The clean-up pass takes
 * neither lock and calls opts_.now(), so an injected clock must stand calls from two threads.
 */
#include "pkg/logx/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/thread.h"

namespace brantix::logx {
namespace {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

// Shared by strftime and strptime so that the names written here can be read back. It yields 19
// characters; the milliseconds are added and parsed by hand.
constexpr char kTimeLayout[] = "%Y-%m-%dT%H-%M-%S";

struct NameParts {
  std::string dir, prefix, ext;  // prefix: the base name without its extension, plus "-"
};

// Cuts at the last dot: "a.b.txt" gives prefix "a.b-" and extension ".txt", while "noext" gives
// "noext-" and an empty extension.
NameParts Split(const std::string& filename) {
  fs::path p(filename);
  std::string base = p.filename().string();
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  std::string prefix = base.substr(0, base.size() - ext.size());
  prefix.push_back('-');
  std::string dir = p.parent_path().string();
  // A bare file name has no parent path, and the clean-up needs a directory it can list.
  if (dir.empty()) dir.assign(1, '.');
  return {dir, prefix, ext};
}

// Reads the UTC time out of a backup name, or fails.
bool ParseBackupTime(const std::string& name, const NameParts& parts, SysClock::time_point* out) {
  // Leaves at least one character for the time, so the prefix and extension cannot overlap and the
  // length below cannot wrap around.
  if (name.size() <= parts.prefix.size() + parts.ext.size()) return false;
  if (name.compare(0, parts.prefix.size(), parts.prefix) != 0) return false;
  if (name.compare(name.size() - parts.ext.size(), parts.ext.size(), parts.ext) != 0) return false;
  std::string ts =
      name.substr(parts.prefix.size(), name.size() - parts.prefix.size() - parts.ext.size());
  // 2006-01-02T15-04-05.000
  if (ts.size() != 23 || ts[19] != '.') return false;
  tm t{};
  const char* end = strptime(ts.c_str(), kTimeLayout, &t);
  // For "agent-2025-03-04T02-20-30.123.log" the text is 23 characters with the dot at index 19.
  // strptime must stop at a dot, and the loop then builds 1, 12, 123 from the last three digits.
  if (end == nullptr || *end != '.') return false;
  int ms = 0;
  for (int i = 20; i < 23; ++i) {
    if (ts[i] < '0' || ts[i] > '9') return false;
    ms = ms * 10 + (ts[i] - '0');
  }
  *out = SysClock::from_time_t(timegm(&t)) + std::chrono::milliseconds(ms);
  return true;
}

// The file rotation moves aside: the one `filename` names, through a symbolic link.
std::string RotationTarget(const std::string& filename) {
  struct stat st {};
  if (lstat(filename.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char real[PATH_MAX];
    // A dangling link cannot be resolved, so the link's own path is returned; opening that with
    // O_CREAT makes the file the link names.
    if (realpath(filename.c_str(), real) != nullptr) return real;
  }
  return filename;
}

}  // namespace

absl::Status CheckLogPath(const std::string& filename) {
  struct stat st {};
  // stat follows links, so a link to a device is judged as the device.
  if (stat(filename.c_str(), &st) != 0) return absl::OkStatus();  // made at the first entry
  if (S_ISREG(st.st_mode)) return absl::OkStatus();
  const char* what = S_ISDIR(st.st_mode)                          ? "a folder"
                     : S_ISFIFO(st.st_mode)                       ? "a FIFO"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                  : "not a regular file";
  return absl::FailedPreconditionError(
      absl::StrCat("[Log] file \"", filename, "\" is ", what,
                   ": a log file must be a regular file; to log to standard output, write "
                   "file = \"stdout\""));
}

RotatingWriter::RotatingWriter(RotateOptions opts) : opts_(std::move(opts)) {}

// The cleaner uses this object's members, so it must be joined before they go. A pass already
// under way is finished; a request still pending is dropped.
RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lock(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

std::string RotatingWriter::BackupName(const std::string& filename, SysClock::time_point t) {
  NameParts parts = Split(filename);
  // 1741054830005 splits into 1741054830 seconds and 5 ms, written as ".005"; the zero padding
  // keeps the length ParseBackupTime insists on.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, kTimeLayout, &utc);
  std::string name = absl::StrCat(parts.prefix, std::string(buf, n),
                                  absl::StrFormat(".%03d", ms % 1000), parts.ext);
  return (fs::path(filename).parent_path() / name).string();
}

absl::Status RotatingWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  auto len = static_cast<int64_t>(line.size());
  // Refused before the file is touched, since rotating could not make room for it.
  if (len > opts_.max_size) {
    return absl::InvalidArgumentError(
        absl::StrFormat("write length %d exceeds maximum file size %d", len, opts_.max_size));
  }
  // Comes before the test of fd_ because it may close the file, which then has to be opened again.
  CheckStillThere();
  if (!fd_) {
    absl::Status s = OpenExistingOrNew(line.size());
    if (!s.ok()) return s;
  }
  // A file may be filled exactly: with a limit of 12 and 10 bytes written, 2 more fit and 3
  // rotate.
  if (size_ + len > opts_.max_size) {
    absl::Status s = Rotate();
    if (!s.ok()) return s;
  }
  if (int err = WriteLine(fd_.get(), line, torn_, &size_); err != 0) {
    return absl::InternalError(absl::StrCat("write ", opts_.filename, ": ", sys::Reason(err)));
  }
  return absl::OkStatus();
}

// Goes on after a failed write so that later lines still get their chance, and returns the first
// error. With a limit of 12, "aaaa\nbbbb\ncccc\n" goes out as 10 bytes to one file, then 5 to the
// next.
absl::Status RotatingWriter::WriteLines(std::string_view lines) {
  absl::Status first;
  while (!lines.empty()) {
    int64_t room = 0;
    {
      // Released before Write, which locks mu_ itself. The room is therefore just an estimate for
      // sizing the batch; Write checks the limit again.
      std::lock_guard lock(mu_);
      room = opts_.max_size - (fd_ ? size_ : 0);
    }
    // The whole lines that fit in the file go in one write; the first line is written alone
    // when it does not fit (Write then starts the next file, or refuses it).
    size_t end = lines.find('\n');
    end = end == std::string_view::npos ? lines.size() : end + 1;
    while (end < lines.size()) {
      size_t next = lines.find('\n', end);
      next = next == std::string_view::npos ? lines.size() : next + 1;
      if (static_cast<int64_t>(next) > room) break;
      end = next;
    }
    absl::Status s = Write(lines.substr(0, end));
    if (first.ok()) first = s;
    lines.remove_prefix(end);
  }
  return first;
}

void RotatingWriter::Reopen() {
  std::lock_guard lock(mu_);
  fd_.Reset();
}

void RotatingWriter::CheckStillThere() {
  if (!fd_) return;
  auto now = opts_.now();
  // The second condition handles a wall clock set back: without it no look would happen until the
  // clock caught up with checked_.
  if (now - checked_ < std::chrono::seconds(1) && now >= checked_) return;
  checked_ = now;
  struct stat at_path {
  }, ours{};
  if (fstat(fd_.get(), &ours) != 0) return;
  // An inode number is unique only within its device, so both are compared.
  if (stat(opts_.filename.c_str(), &at_path) == 0 && at_path.st_dev == ours.st_dev &&
      at_path.st_ino == ours.st_ino) {
    return;
  }
  fd_.Reset();  // moved or deleted: the next write starts a file at the path
}

absl::Status RotatingWriter::OpenExistingOrNew(size_t write_len) {
  RequestCleanup();
  struct stat st {};
  if (stat(opts_.filename.c_str(), &st) != 0) {
    // Other failures, such as a directory that may not be searched, are reported instead of being
    // taken for a missing file.
    if (errno == ENOENT) return OpenNew();
    return absl::InternalError(absl::StrCat(
        "error getting log file info: ", sys::PathError("stat", opts_.filename, errno).message()));
  }
  if (!S_ISREG(st.st_mode)) {
    return absl::InternalError(
        absl::StrCat("can't open new logfile: open ", opts_.filename, ": not a regular file"));
  }
  // Stricter than the test in Write: an existing file that this write would fill exactly is
  // rotated too.
  if (st.st_size + static_cast<int64_t>(write_len) >= opts_.max_size) return Rotate();
  // Without blocking: what the path names may have been replaced by a FIFO meanwhile.
  sys::Fd fd(open(opts_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return OpenNew();  // an old file we cannot open is set aside for a new one
  struct stat opened {};
  if (fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    return absl::InternalError(
        absl::StrCat("can't open new logfile: open ", opts_.filename, ": not a regular file"));
  }
  // O_NONBLOCK was wanted for the open alone; writes go back to blocking mode.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  fd_ = std::move(fd);
  size_ = st.st_size;
  checked_ = opts_.now();
  return absl::OkStatus();
}

absl::Status RotatingWriter::OpenNew() {
  std::string dir = fs::path(opts_.filename).parent_path().string();
  if (!dir.empty()) {
    int err = sys::MakeDirs(dir, 0750);  // the owner writes, its group reads, no one else
    if (err != 0) {
      return absl::InternalError(absl::StrCat("can't make directories for new logfile: ",
                                              sys::PathError("mkdir", dir, err).message()));
    }
  }
  mode_t mode = 0644;
  struct stat st {};
  // Only a regular file of the agent's own is moved aside (through a link, the file it names).
  const std::string target = RotationTarget(opts_.filename);
  bool existed = stat(target.c_str(), &st) == 0;
  if (existed) {
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      return absl::InternalError(absl::StrCat("can't rename log file: ", target,
                                              " is not a regular file of the agent's own"));
    }
    mode = st.st_mode & 07777;
    // Built from the resolved target, so the backup lands beside the real file and the rename
    // stays within one directory.
    std::string backup = BackupName(target, opts_.now());
    if (rename(target.c_str(), backup.c_str()) != 0) {
      return absl::InternalError(
          absl::StrCat("can't rename log file: ",
                       absl::StrCat("rename ", target, " ", backup, ": ", sys::Reason(errno))));
    }
  }
  sys::Fd fd(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd) {
    return absl::InternalError(absl::StrCat(
        "can't open new logfile: ", sys::PathError("open", opts_.filename, errno).message()));
  }
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if (existed) {
    // The new file keeps the old one's owner; failing that (not root) it stays ours.
    [[maybe_unused]] int rc = fchown(fd.get(), st.st_uid, st.st_gid);
    // The umask may have trimmed the mode given to open, and fchown can clear set-ID bits, so the
    // mode is set last.
    fchmod(fd.get(), mode);
  }
  fd_ = std::move(fd);
  size_ = 0;
  checked_ = opts_.now();
  torn_ = false;  // a fresh file has no torn line to step past
  return absl::OkStatus();
}

absl::Status RotatingWriter::Rotate() {
  // If OpenNew fails, fd_ stays empty and the next Write tries to open the path again.
  fd_.Reset();
  absl::Status s = OpenNew();
  if (!s.ok()) return s;
  RequestCleanup();
  return absl::OkStatus();
}

// Requests come from one thread at a time (the opening, then the writer's rotations).
void RotatingWriter::RequestCleanup() {
  {
    std::lock_guard lock(cleanup_mu_);
    cleanup_pending_ = true;
    // The cleaner tests cleanup_pending_ and clears cleaner_alive_ under this same lock, so a
    // request left here is not missed by a thread about to end.
    if (cleaner_alive_) {
      cleanup_cv_.notify_all();
      return;
    }
    cleaner_alive_ = true;
  }
  // Assigning to a std::thread that is still joinable would terminate the process.
  if (cleaner_.joinable()) cleaner_.join();  // it has ended: no request was left for it
  absl::StatusOr<std::thread> t = sys::StartThread("brantix-logclean", [this] { CleanupLoop(); });
  if (t.ok()) {
    cleaner_ = *std::move(t);
    return;
  }
  {
    std::lock_guard lock(cleanup_mu_);
    // Without this reset, later requests would be left for a thread that was never started.
    cleaner_alive_ = false;
    cleanup_pending_ = false;
  }
  // No thread to spare: the clean-up is done here, now.
  CleanupOnce();
}

void RotatingWriter::CleanupLoop() {
  std::unique_lock lock(cleanup_mu_);
  while (cleanup_pending_ && !stopping_) {
    // Cleared before the pass, so a request arriving during it causes one more pass, however many
    // such requests there are.
    cleanup_pending_ = false;
    cleanup_running_ = true;
    lock.unlock();
    CleanupOnce();
    lock.lock();
    cleanup_running_ = false;
    cleanup_cv_.notify_all();
  }
  cleaner_alive_ = false;  // the next request starts another
  cleanup_cv_.notify_all();
}

void RotatingWriter::WaitForCleanup() {
  std::unique_lock lock(cleanup_mu_);
  // Both flags are needed: pending is already false while a pass runs.
  cleanup_cv_.wait(lock, [this] { return (!cleanup_pending_ && !cleanup_running_) || stopping_; });
}

void RotatingWriter::CleanupOnce() {
  NameParts parts = Split(opts_.filename);
  struct Backup {
    std::string path;
    SysClock::time_point t;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(parts.dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    SysClock::time_point t;
    if (ParseBackupTime(entry.path().filename().string(), parts, &t)) {
      backups.push_back({entry.path().string(), t});
    }
  }
  // Newest first, so the index is the number of newer backups: with max_backups 7, indices 0 to 6
  // are kept and 7 onwards removed.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.t > b.t; });
  auto cutoff = opts_.now() - opts_.max_age;
  for (size_t i = 0; i < backups.size(); ++i) {
    // A max_backups of zero or less turns the count limit off; the age limit still applies.
    bool beyond_count = opts_.max_backups > 0 && i >= static_cast<size_t>(opts_.max_backups);
    // Age comes from the time in the name, not the file's modification time. A failed unlink is
    // ignored, and the file is considered again at the next pass.
    if (beyond_count || backups[i].t < cutoff) unlink(backups[i].path.c_str());
  }
}

}  // namespace brantix::logx
