/*
 * Turns logging calls into single lines of JSON and hands them to a Writer. A call passes the
 * level check, then the sampler if there is one, is formatted in a buffer of its thread, gets the
 * fields of the thread's open scopes and perhaps a stack trace, and goes out in one Write. A write
 * that fails is told on a separate descriptor, never through the log itself. The process-wide
 * logger is set once, by InstallLogger or by the first call of Log, whichever comes first, so a
 * program that wants its own must install it before anything logs.
 */
#include "pkg/logx/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "absl/strings/str_cat.h"
#include "pkg/logx/async.h"
#include "pkg/logx/json.h"
#include "pkg/logx/rotate.h"
#include "pkg/logx/stacktrace.h"
#include "pkg/sys/errors.h"

namespace brantix::logx {
namespace {

// Also the least time between two notices of ErrorNotice, not only the sampler's window.
constexpr int64_t kSampleTickNs = 1'000'000'000;
constexpr uint64_t kSampleFirst = 100;
constexpr uint64_t kSampleThereafter = 100;

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The sampler compares hashes and not texts, so messages whose hashes agree in all but the lowest
// bit share one count.
uint64_t Hash(std::string_view s) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char c : s) {
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;
  }
  return h | 1;  // 0 marks a free slot
}

// "dir/file.cpp" of a full source path.
std::string_view ShortCaller(std::string_view path) {
  size_t last = path.rfind('/');
  // With the only slash at 0, `last - 1` would wrap around, so such a path is returned whole.
  // "/src/pkg/logx/logger.cpp" gives "logx/logger.cpp", and "logx/logger.cpp" stays as it is.
  if (last == std::string_view::npos || last == 0) return path;
  size_t prev = path.rfind('/', last - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

// Starts with a comma, so the line must already hold a member. An error is tested for OK before
// its comma is written, which keeps a left-out field from leaving a stray one.
void AppendField(std::string& out, const Field& f) {
  if (f.kind == Field::Kind::kError) {
    const auto* err = static_cast<const absl::Status*>(f.ptr);
    if (err->ok()) return;
    out.append(",\"error\":");
    AppendJsonString(out, sys::Text(*err));
    return;
  }
  out.push_back(',');
  AppendJsonString(out, f.key);
  out.push_back(':');
  switch (f.kind) {
    case Field::Kind::kString:
      AppendJsonString(out, f.str);
      break;
    case Field::Kind::kInt:
      absl::StrAppend(&out, f.num);
      break;
    case Field::Kind::kStrings:
      AppendJsonStrings(out, *static_cast<const std::vector<std::string>*>(f.ptr));
      break;
    case Field::Kind::kObject:
      // `render` was made by Object() for the value's own type, so the untyped pointer is cast
      // back correctly there. The value must still be alive here.
      f.render(out, f.ptr);
      break;
    case Field::Kind::kError:
      break;
  }
}

}  // namespace

Level getLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> levels[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},   {"warn", Level::kWarn},
      {"error", Level::kError}, {"panic", Level::kPanic},
  };
  // The match is case-sensitive: "DEBUG" is not found and gives info.
  for (const auto& [n, l] : levels) {
    if (n == name) return l;
  }
  return Level::kInfo;
}

// The level's number is the index, so the names must stay in the order of the enum. A new level
// needs an entry here and one more table in Sampler.
std::string_view LevelName(Level level) {
  static constexpr std::string_view names[] = {"debug", "info", "warn", "error", "panic"};
  return names[static_cast<int>(level)];
}

std::string FormatTime(int64_t unix_seconds) {
  time_t t = unix_seconds;
  tm local{};
  localtime_r(&t, &local);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  long off = local.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    // The sign is taken off first because division would leave a minus on hours and minutes alike.
    // An offset of -12600 s becomes 12600, then 3 and 30: "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char zone[16];
    snprintf(zone, sizeof zone, "%c%02d:%02d", sign, static_cast<int>(off / 3600 % 100),
             static_cast<int>(off % 3600 / 60));
    out += zone;
  }
  return out;
}

int WriteLine(int fd, std::string_view line, bool& torn, int64_t* written) {
  std::string joined;
  // The newline owed to a torn line is joined to this one, so that both go out in the same write.
  if (torn) {
    joined.reserve(line.size() + 1);
    joined.push_back('\n');
    joined.append(line);
    line = joined;
  }
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // If nothing went out, `torn` keeps its value: a clean end stays clean, and a newline still
      // owed stays owed.
      if (done > 0) torn = true;
      if (written != nullptr) *written += static_cast<int64_t>(done);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  torn = false;
  if (written != nullptr) *written += static_cast<int64_t>(done);
  return 0;
}

// Each piece keeps its newline: "a\nb\n" is written as "a\n" and then "b\n". A failure does not
// stop the lines after it; the first one is what the caller gets.
absl::Status Writer::WriteLines(std::string_view lines) {
  absl::Status first;
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    end = end == std::string_view::npos ? lines.size() : end + 1;
    absl::Status s = Write(lines.substr(0, end));
    if (first.ok()) first = s;
    lines.remove_prefix(end);
  }
  return first;
}

absl::Status FdWriter::Write(std::string_view line) {
  // Guards `torn_` and keeps the parts of a line that needs several writes from mixing with
  // another thread's.
  std::lock_guard lock(mu_);
  if (int err = WriteLine(fd_, line, torn_); err != 0) {
    return absl::InternalError(absl::StrCat("write: ", sys::Reason(err)));
  }
  return absl::OkStatus();
}

// Open addressing with linear probing: a slot, once claimed, keeps its key for good, so a search
// may stop at the first free one.
Sampler::Slot& Sampler::Find(Level level, std::string_view msg) {
  auto& table = slots_[static_cast<int>(level)];
  uint64_t key = Hash(msg);
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& slot = table[(key + i) % kSlots];
    uint64_t have = slot.key.load(std::memory_order_acquire);
    if (have == key) return slot;
    if (have == 0) {
      // A failed exchange puts the winner's key in `have`. If another thread claimed the slot for
      // the same message it is shared, otherwise the search goes on.
      if (slot.key.compare_exchange_strong(have, key, std::memory_order_acq_rel) || have == key) {
        return slot;
      }
    }
  }
  // More distinct messages than slots: share the home slot.
  return table[key % kSlots];
}

bool Sampler::Check(Level level, std::string_view msg, int64_t now_ns) {
  Slot& slot = Find(level, msg);
  uint64_t n;
  int64_t reset_at = slot.reset_at.load(std::memory_order_acquire);
  if (reset_at > now_ns) {
    n = slot.count.fetch_add(1, std::memory_order_acq_rel) + 1;
  } else {
    // The count is set before the new end of the window is published, so a thread that sees the
    // new end does not go on from the old window's count.
    slot.count.store(1, std::memory_order_release);
    if (slot.reset_at.compare_exchange_strong(reset_at, now_ns + kSampleTickNs)) {
      n = 1;
    } else {
      // Another thread opened the window first, so this entry is counted into it.
      n = slot.count.fetch_add(1, std::memory_order_acq_rel) + 1;
    }
  }
  // Entries 1 to 100 pass, 101 to 199 do not, 200 does: (200 - 100) % 100 is 0. The first test
  // also keeps the unsigned subtraction from wrapping.
  return n <= kSampleFirst || (n - kSampleFirst) % kSampleThereafter == 0;
}

// `level_` starts from the options and is what SetLevel changes; `opts_.level` is not looked at
// again.
Logger::Logger(std::unique_ptr<Writer> out, LoggerOptions opts)
    : out_(std::move(out)),
      opts_(opts),
      level_(opts.level),
      sampler_(opts.sample ? std::make_unique<Sampler>() : nullptr),
      errors_(opts.error_fd, opts.monotonic_ns) {}

__attribute__((noinline)) void Logger::Debug(Msg msg, std::initializer_list<Field> fields) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, msg, fields.begin(), fields.size());
}
__attribute__((noinline)) void Logger::Info(Msg msg, std::initializer_list<Field> fields) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, msg, fields.begin(), fields.size());
}
__attribute__((noinline)) void Logger::Warn(Msg msg, std::initializer_list<Field> fields) {
  if (Enabled(Level::kWarn)) Write(Level::kWarn, msg, fields.begin(), fields.size());
}
__attribute__((noinline)) void Logger::Error(Msg msg, std::initializer_list<Field> fields) {
  if (Enabled(Level::kError)) Write(Level::kError, msg, fields.begin(), fields.size());
}

void Logger::Refused(Msg msg, std::initializer_list<Field> fields) {
  if (Enabled(Level::kError)) Write(Level::kError, msg, fields.begin(), fields.size(), false);
}

// The fold is looked up by message and fields, and its state is settled under the lock before
// anything is written.
void Logger::Expected(Msg msg, std::initializer_list<Field> fields) {
  if (!Enabled(Level::kError)) return;
  constexpr int64_t kWindow = 60'000'000'000;
  constexpr size_t kMaxFolds = 256;
  std::string key(msg.text);
  for (const Field& f : fields) {
    // The separator keeps the end of one field from running into the next, which could make
    // different errors look the same.
    key += '\x1f';
    key += f.key;
    key += '=';
    switch (f.kind) {
      case Field::Kind::kString:
        key += f.str;
        break;
      case Field::Kind::kInt:
        key += std::to_string(f.num);
        break;
      case Field::Kind::kError:
        key += static_cast<const absl::Status*>(f.ptr)->ToString();
        break;
      // Lists and objects add only their key, so errors that differ just in such a value are
      // folded together.
      default:
        break;
    }
  }
  const int64_t now = opts_.monotonic_ns ? opts_.monotonic_ns() : MonotonicNs();
  uint64_t folded = 0;
  {
    std::lock_guard lock(fold_mu_);
    auto it = folds_.find(key);
    // Time runs from the last entry written, not the last repeat, so a steady error still shows
    // up. At 0, 10, 20 and 61 s, the first is written, two are counted, and the last is written
    // with "2 times".
    if (it != folds_.end() && now - it->second.written_ns < kWindow) {
      ++it->second.folded;
      return;
    }
    if (it == folds_.end()) {
      // Folds of errors long gone are forgotten; so is everything, past a bound.
      for (auto f = folds_.begin(); f != folds_.end();) {
        f = now - f->second.written_ns >= kWindow ? folds_.erase(f) : std::next(f);
      }
      // Clearing also loses the counts not yet told; those errors are next written as if new.
      if (folds_.size() >= kMaxFolds) folds_.clear();
      folds_[key] = {now, 0};
    } else {
      folded = it->second.folded;
      it->second = {now, 0};
    }
  }
  // The lock is released by now, so a slow writer does not hold up other threads here.
  if (folded == 0) {
    Write(Level::kError, msg, fields.begin(), fields.size(), false);
    return;
  }
  std::vector<Field> with(fields);
  // The field only views this string, so it must live until Write returns.
  const std::string repeated = "same error " + std::to_string(folded) + " times in the last 60 s";
  with.push_back(String("repeated", repeated));
  Write(Level::kError, msg, with.data(), with.size(), false);
}

void Logger::Library(Level level, Msg msg, std::initializer_list<Field> fields) {
  if (Enabled(level)) Write(level, msg, fields.begin(), fields.size(), false);
}

__attribute__((noinline)) void Logger::Info(Msg msg, const std::vector<Field>& fields) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, msg, fields.data(), fields.size());
}

__attribute__((noinline)) void Logger::Warn(Msg msg, const std::vector<Field>& fields) {
  if (Enabled(Level::kWarn)) Write(Level::kWarn, msg, fields.data(), fields.size());
}

namespace {

// The members every entry begins with, and its own fields.
void AppendHead(std::string& line, Level level, const Msg& msg, const Field* fields, size_t count) {
  // The object is left open for further members; the caller closes it with "}\n".
  line.append("{\"level\":\"");
  line.append(LevelName(level));
  line.append("\",\"ts\":\"");
  line.append(FormatTime(time(nullptr)));
  line.append("\",\"caller\":");
  std::string_view caller = ShortCaller(msg.where.file_name());
  std::string where(caller);
  where.push_back(':');
  where += std::to_string(msg.where.line());
  AppendJsonString(line, where);
  line.append(",\"msg\":");
  AppendJsonString(line, msg.text);
  for (size_t i = 0; i < count; ++i) AppendField(line, fields[i]);
}

}  // namespace

std::string FormatLine(Level level, Msg msg, std::initializer_list<Field> fields) {
  std::string line;
  AppendHead(line, level, msg, fields.begin(), fields.size());
  line.append("}\n");
  return line;
}

__attribute__((noinline)) void Logger::Write(Level level, const Msg& msg, const Field* fields,
                                             size_t count, bool stack) {
  // Only level and message text are counted, so entries that differ just in their fields share one
  // allowance. This comes before formatting, which a dropped entry thus never pays for.
  if (sampler_ && !sampler_->Check(level, msg.text, MonotonicNs())) return;

  // Kept between calls to reuse its memory, and shared by all loggers on the thread. An object's
  // `render` must therefore not log: that would clear the line being built.
  thread_local std::string line;
  line.clear();
  AppendHead(line, level, msg, fields, count);
  ThreadFields::AppendTo(line);
  if (stack && opts_.stacktrace && level >= Level::kError) {
    line.append(",\"stacktrace\":");
    AppendJsonString(line, StackTrace());
  }
  line.append("}\n");

  // The next entry overwrites the buffer, so a writer that needs the line later must copy it.
  absl::Status s = out_->Write(line);
  if (!s.ok()) errors_.Report(s);
  if (line.capacity() > (1 << 20)) std::string().swap(line);  // do not keep a huge buffer
}

namespace {
thread_local ThreadFields* innermost = nullptr;
}  // namespace

// Scopes form a list through `outer_`, so they must end in reverse order and on the thread that
// opened them.
ThreadFields::ThreadFields(std::vector<std::pair<std::string, std::string>> fields)
    : fields_(std::move(fields)), outer_(innermost) {
  innermost = this;
}

ThreadFields::~ThreadFields() { innermost = outer_; }

namespace {
thread_local CallNotes* innermost_notes = nullptr;
}  // namespace

CallNotes::CallNotes() : outer_(innermost_notes) { innermost_notes = this; }
CallNotes::~CallNotes() { innermost_notes = outer_; }

void CallNotes::Note(std::string key, std::string value, bool in_call_entry) {
  if (innermost_notes == nullptr) return;
  for (CallNote& n : innermost_notes->notes_) {
    if (n.key == key) {
      // The note keeps its place and its first `in_call_entry`; only the value changes.
      n.value = std::move(value);  // the latest of a fact noted again
      return;
    }
  }
  innermost_notes->notes_.push_back({std::move(key), std::move(value), in_call_entry});
}

void ThreadFields::AppendTo(std::string& line) {
  if (innermost == nullptr) return;
  // Outermost first: walk out, then write back in.
  std::vector<const ThreadFields*> scopes;
  for (const ThreadFields* s = innermost; s != nullptr; s = s->outer_) scopes.push_back(s);
  for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
    for (const auto& [key, value] : (*it)->fields_) AppendField(line, String(key, value));
  }
}

void ErrorNotice::Report(const absl::Status& why) {
  // At most one line a second: a full disk must not turn every entry into a line of its own.
  int64_t mono = monotonic_ns_ ? monotonic_ns_() : MonotonicNs();
  int64_t due = next_report_.load(std::memory_order_relaxed);
  // Of several threads that find the time due, one wins the exchange and reports; the others count
  // themselves. Failures at 5.0, 5.2, 5.9 and 6.1 s give two notices, the second with "2 more
  // entries".
  if (mono < due || !next_report_.compare_exchange_strong(due, mono + kSampleTickNs)) {
    unreported_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Read and reset in one step, so that a failure counted meanwhile is kept for the next notice.
  uint64_t more = unreported_.exchange(0, std::memory_order_relaxed);
  std::string report = FormatTime(time(nullptr)) + " write error: " + std::string(sys::Text(why));
  if (more > 0) absl::StrAppend(&report, " (", more, " more entries lost before this one)");
  report += "\n";
  [[maybe_unused]] ssize_t n = ::write(fd_, report.data(), report.size());
}

namespace {

// The log's share of standard output (see StandardOutput).
class StandardOutputLog final : public Writer {
 public:
  absl::Status Write(std::string_view line) override { return StandardOutput().Write(line); }
  bool Flush(std::chrono::milliseconds limit) override { return StandardOutput().Flush(limit); }
};

}  // namespace

std::unique_ptr<Logger> newStdoutLog(const Options& options) {
  LoggerOptions opts;
  opts.level = getLevel(options.level);
  opts.stacktrace = true;
  opts.sample = true;
  return std::make_unique<Logger>(std::make_unique<StandardOutputLog>(), opts);
}

// Sampling and stack traces stay off, as LoggerOptions has them, unlike on standard output.
std::unique_ptr<Logger> newFileLog(const Options& options) {
  LoggerOptions opts;
  opts.level = getLevel(options.level);
  RotateOptions rotate;
  rotate.filename = options.file;
  return std::make_unique<Logger>(
      std::make_unique<AsyncWriter>(std::make_unique<RotatingWriter>(rotate)), opts);
}

std::unique_ptr<Logger> New(const Options& options) {
  if (options.file.empty() || options.file == "stdout") return newStdoutLog(options);
  return newFileLog(options);
}

namespace {
std::once_flag once;
// Released from its owner and not deleted here, so logging still works while static objects are
// destroyed.
Logger* l = nullptr;
}  // namespace

Logger& Log() {
  // The process installs the logger it built from its configuration before anything logs; a
  // program that did not gets the standard-output logger at info.
  std::call_once(once, [] { l = New(Options{}).release(); });
  return *l;
}

// The log's result is taken first so that a failure does not skip the second flush. Each gets the
// whole `limit`, so the wait can be twice as long.
bool Flush(std::chrono::milliseconds limit) {
  bool log = Log().Flush(limit);
  return StandardOutput().Flush(limit) && log;
}

// The standard-output log does not override dropped() and adds 0, so its queue's losses are not
// counted twice.
uint64_t DroppedEntries() { return Log().dropped() + StandardOutput().dropped(); }

// When a logger already exists the lambda does not run, and `logger` is destroyed with the
// parameter.
bool InstallLogger(std::unique_ptr<Logger> logger) {
  bool installed = false;
  std::call_once(once, [&] {
    l = logger.release();
    installed = true;
  });
  return installed;
}

}  // namespace brantix::logx
