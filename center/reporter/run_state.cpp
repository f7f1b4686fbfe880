/*
 * Turns what libvirt and the kernel leave in files into facts about a virtual machine's run. File
 * access goes through ReadPart, which bounds the bytes and refuses anything but a regular file,
 * while ParseStatusHead and ShutdownReason work purely on text handed to them. BootTime and
 * QemuProcess read the proc file system; the boot time has to be had first, because the kernel
 * counts a process's start from boot. Results own their strings, so the text they came from may go
 * away afterwards.
 */
#include "center/reporter/run_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/utf8.h"

namespace brantix::reporter {
namespace {

// libvirt's domain states, as its files write them.
constexpr const char* kStates[] = {"nostate",  "running", "blocked", "paused",
                                   "shutdown", "shutoff", "crashed", "pmsuspended"};

// The value of attribute `name` in the attribute text of one element; nullopt when absent.
std::optional<absl::string_view> Attribute(absl::string_view attrs, absl::string_view name) {
  // A hit inside a longer name is passed over and the search goes on: for `pid` in " xpid='1'
  // pid='7'" the first hit follows an 'x' and fails the blank test, the second gives 7.
  size_t at = 0;
  while ((at = attrs.find(name, at)) != absl::string_view::npos) {
    // A whole attribute name: preceded by a blank, followed by '=' (blanks allowed around it).
    bool starts = at > 0 && (attrs[at - 1] == ' ' || attrs[at - 1] == '\t' ||
                             attrs[at - 1] == '\n' || attrs[at - 1] == '\r');
    size_t eq = at + name.size();
    while (eq < attrs.size() && (attrs[eq] == ' ' || attrs[eq] == '\t')) ++eq;
    if (starts && eq < attrs.size() && attrs[eq] == '=') {
      size_t q = eq + 1;
      while (q < attrs.size() && (attrs[q] == ' ' || attrs[q] == '\t')) ++q;
      if (q < attrs.size() && (attrs[q] == '\'' || attrs[q] == '"')) {
        size_t end = attrs.find(attrs[q], q + 1);
        // A value whose closing quote is missing counts as absent.
        if (end == absl::string_view::npos) return std::nullopt;
        return attrs.substr(q + 1, end - q - 1);
      }
    }
    // `eq` lies at least the name's length past the hit, so the loop moves forward for any name
    // that is not empty.
    at = eq;
  }
  return std::nullopt;
}

absl::Status Odd(absl::string_view why) { return absl::InvalidArgumentError(why); }

}  // namespace

absl::StatusOr<RunState> ParseStatusHead(std::string_view head_text) {
  absl::string_view head(head_text.data(), head_text.size());
  size_t open = head.find("<domstatus");
  if (open == absl::string_view::npos) return Odd("no domstatus element at its head");
  size_t close = head.find('>', open);
  if (close == absl::string_view::npos) return Odd("its domstatus element is cut short");
  // 10 is the length of "<domstatus". The text then begins with the blank before the first
  // attribute, which Attribute needs to accept that one.
  absl::string_view attrs = head.substr(open + 10, close - open - 10);
  RunState run;
  std::optional<absl::string_view> state = Attribute(attrs, "state");
  if (!state) return Odd("its domstatus element has no state");
  bool known = false;
  for (const char* s : kStates) known |= *state == s;
  if (!known) {
    // The word comes from the file and goes into a message, so it is clipped first and made valid
    // UTF-8 after, in case the cut splits a character.
    return Odd(absl::StrCat(
        "its state \"",
        sys::ToValidUtf8(sys::Clip(std::string_view(state->data(), state->size()), 64)),
        "\" is not one libvirt has"));
  }
  run.state = std::string(*state);
  if (std::optional<absl::string_view> reason = Attribute(attrs, "reason")) {
    run.reason = sys::ToValidUtf8(sys::Clip(std::string_view(reason->data(), reason->size()), 64));
  }
  // A pid that is missing, no number or not positive leaves 0, "not known"; state and reason are
  // still returned.
  if (std::optional<absl::string_view> pid = Attribute(attrs, "pid")) {
    int64_t v = 0;
    if (absl::SimpleAtoi(*pid, &v) && v > 0) run.pid = v;
  }
  return run;
}

std::string ShutdownReason(std::string_view tail_text) {
  absl::string_view tail(tail_text.data(), tail_text.size());
  static constexpr absl::string_view kMark = "shutting down, reason=";
  // The log holds earlier runs too, so the search is from the end.
  size_t at = tail.rfind(kMark);
  if (at == absl::string_view::npos) return "";
  absl::string_view rest = tail.substr(at + kMark.size());
  size_t end = 0;
  // Takes letters, digits, '-' and '_', 64 at most: "reason=crashed\n" gives "crashed". The cast
  // is needed because isalnum is undefined for negative char values.
  while (end < rest.size() && end < 64 &&
         (std::isalnum(static_cast<unsigned char>(rest[end])) || rest[end] == '-' ||
          rest[end] == '_')) {
    ++end;
  }
  return std::string(rest.substr(0, end));
}

absl::StatusOr<Head> ReadPart(const std::string& path, size_t max, bool from_end) {
  sys::Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return sys::PathError("open", path, errno);
  Head h;
  // The status is taken from the open descriptor, so the type checked belongs to the very file
  // that is read, even if the path is replaced meanwhile.
  if (fstat(fd.get(), &h.st) != 0) return sys::PathError("stat", path, errno);
  if (!S_ISREG(h.st.st_mode)) {
    return absl::FailedPreconditionError(absl::StrCat("open ", path, ": not a regular file"));
  }
  off_t offset = 0;
  // With a size of 20000 and a `max` of 16384, reading starts at 3616; a smaller file is read from
  // its beginning.
  if (from_end && h.st.st_size > static_cast<off_t>(max)) {
    offset = h.st.st_size - static_cast<off_t>(max);
  }
  // Sized by `max` and cut to what came, not by st_size, which is 0 for files in proc.
  h.bytes.resize(max);
  ssize_t n;
  do {
    n = pread(fd.get(), h.bytes.data(), max, offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return sys::PathError("read", path, errno);
  h.bytes.resize(static_cast<size_t>(n));
  return h;
}

std::optional<std::chrono::system_clock::time_point> BootTime(const std::string& proc) {
  absl::StatusOr<Head> stat = ReadPart(proc + "/stat", 1 << 20, false);
  if (!stat.ok()) return std::nullopt;
  absl::string_view text = stat->bytes;
  // The newline in the pattern ties the match to the start of a line; 7 is the pattern's length.
  size_t at = text.find("\nbtime ");
  if (at == absl::string_view::npos) return std::nullopt;
  text = text.substr(at + 7);
  int64_t seconds = 0;
  if (!absl::SimpleAtoi(text.substr(0, text.find('\n')), &seconds)) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

std::optional<ProcessFigures> QemuProcess(const std::string& proc, int64_t pid,
                                          std::chrono::system_clock::time_point status_written,
                                          std::chrono::system_clock::time_point boot) {
  if (pid <= 0) return std::nullopt;
  absl::StatusOr<Head> stat = ReadPart(absl::StrCat(proc, "/", pid, "/stat"), 1024, false);
  if (!stat.ok()) return std::nullopt;
  // "PID (COMM) S ppid ...": the name may hold blanks and parentheses; the fields follow the
  // last ')'. Counted from the state (field 3): utime 14, stime 15, starttime 22, rss 24.
  size_t paren = stat->bytes.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::vector<absl::string_view> f = absl::StrSplit(
      absl::string_view(stat->bytes).substr(paren + 1), absl::ByAnyChar(" \n"), absl::SkipEmpty());
  // f[0] is field 3, so field n is f[n - 3]: utime is f[11] and rss, the last one needed, f[21],
  // hence at least 22 entries.
  if (f.size() < 22) return std::nullopt;
  uint64_t utime = 0, stime = 0, start = 0;
  int64_t rss_pages = 0;
  if (!absl::SimpleAtoi(f[11], &utime) || !absl::SimpleAtoi(f[12], &stime) ||
      !absl::SimpleAtoi(f[19], &start) || !absl::SimpleAtoi(f[21], &rss_pages)) {
    return std::nullopt;
  }
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // The start is in clock ticks since boot: 500 ticks at 100 a second is boot plus 5 s.
  auto started = boot + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(start) / ticks));
  // Boot time is in whole seconds and ticks are coarse: a little slack.
  if (started > status_written + std::chrono::seconds(2)) return std::nullopt;
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // rss is in pages and signed; a negative count becomes 0 before the cast, which would otherwise
  // make it huge.
  return ProcessFigures{.cpu_seconds = static_cast<double>(utime + stime) / ticks,
                        .rss_bytes = static_cast<uint64_t>(std::max<int64_t>(rss_pages, 0)) * page};
}

}  // namespace brantix::reporter
