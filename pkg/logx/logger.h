#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/status/status.h"

namespace brantix::logx {

enum class Level { kDebug = 0, kInfo, kWarn, kError, kPanic };

// The level for a configured name, compared exactly; any other name gives info.
Level getLevel(std::string_view name);
std::string_view LevelName(Level level);

// One key/value of an entry. Fields only view their data: they live for one logging call.
struct Field {
  enum class Kind { kString, kInt, kError, kStrings, kObject };
  Kind kind;
  std::string_view key;
  std::string_view str;
  int64_t num = 0;
  const void* ptr = nullptr;
  void (*render)(std::string&, const void*) = nullptr;
};

inline Field String(std::string_view key, std::string_view value) {
  return {Field::Kind::kString, key, value};
}
inline Field Int(std::string_view key, int64_t value) {
  return {Field::Kind::kInt, key, {}, value};
}
// Written under "error" with the status's message; an OK status leaves the field out.
inline Field Error(const absl::Status& err) { return {Field::Kind::kError, "error", {}, 0, &err}; }
inline Field Strings(std::string_view key, const std::vector<std::string>& value) {
  return {Field::Kind::kStrings, key, {}, 0, &value};
}
// A structured value, written by an `AppendJson(std::string&, const T&)` found by lookup.
template <typename T>
Field Object(std::string_view key, const T& value) {
  return {Field::Kind::kObject, key, {}, 0, &value, [](std::string& out, const void* p) {
            AppendJson(out, *static_cast<const T*>(p));
          }};
}

// Where a logging call stands. Taken with the builtins that std::source_location rests on, which
// clang 14 (the fuzzing build) offers with this standard library while std::source_location
// itself it does not.
struct SourceLoc {
  static constexpr SourceLoc current(const char* file = __builtin_FILE(),
                                     unsigned line = __builtin_LINE()) {
    return {file, line};
  }
  const char* file_name() const { return file; }
  unsigned line() const { return line_no; }
  const char* file;
  unsigned line_no;
};

// The message of an entry together with the source location of the logging call.
struct Msg {
  template <typename S>
  Msg(const S& s, SourceLoc loc = SourceLoc::current())  // NOLINT: converts implicitly
      : text(s), where(loc) {}
  std::string_view text;
  SourceLoc where;
};

// Where finished lines go. Write gets one whole line and must write it with one write.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual absl::Status Write(std::string_view line) = 0;
  // Several whole lines at once; a destination that can takes them in one write.
  virtual absl::Status WriteLines(std::string_view lines);
  // Lets go of the destination so that the next write opens it anew (log files moved aside by
  // an outside rotation tool). Nothing to do for a descriptor that is not ours.
  virtual void Reopen() {}
  // Waits up to `limit` until what was handed over has been written; false if it was not.
  virtual bool Flush(std::chrono::milliseconds /*limit*/) { return true; }
  // Lines dropped because the destination did not keep up.
  virtual uint64_t dropped() const { return 0; }
};

// Tells failures of the log's destination on a descriptor of their own (standard error), at most
// once a second: "TIME write error: CAUSE", with the count of entries lost meanwhile.
class ErrorNotice {
 public:
  // `monotonic_ns`: the time for the one-a-second bound (none: the steady clock).
  explicit ErrorNotice(int fd = 2, int64_t (*monotonic_ns)() = nullptr)
      : fd_(fd), monotonic_ns_(monotonic_ns) {}
  ErrorNotice& operator=(const ErrorNotice& other) {
    if (this == &other) return *this;
    fd_ = other.fd_;
    monotonic_ns_ = other.monotonic_ns_;
    return *this;
  }
  void Report(const absl::Status& why);

 private:
  int fd_;
  int64_t (*monotonic_ns_)();
  std::atomic<int64_t> next_report_{0};
  std::atomic<uint64_t> unreported_{0};
};

// Writes `line` whole on `fd`, adding to `*written` what went out. A line cut short (a full disk)
// sets `torn`; while it is set, the next line starts with a newline of its own, so that no entry
// is glued to the torn one. 0 or the errno of the failed write.
int WriteLine(int fd, std::string_view line, bool& torn, int64_t* written = nullptr);

// Writes each line with one write(2) on a descriptor, under a lock.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  absl::Status Write(std::string_view line) override;
  absl::Status WriteLines(std::string_view lines) override { return Write(lines); }

 private:
  int fd_;
  std::mutex mu_;
  bool torn_ = false;
};

// Counts entries per level and message in one-second windows: the first 100 of a window pass,
// then every 100th. Lock-free; a dropped entry costs one hash and two atomic operations.
class Sampler {
 public:
  bool Check(Level level, std::string_view msg, int64_t now_ns);

 private:
  static constexpr size_t kSlots = 1024;
  struct Slot {
    std::atomic<uint64_t> key{0};
    std::atomic<int64_t> reset_at{0};
    std::atomic<uint64_t> count{0};
  };
  Slot& Find(Level level, std::string_view msg);
  std::array<std::array<Slot, kSlots>, 5> slots_;
};

struct LoggerOptions {
  Level level = Level::kInfo;
  bool stacktrace = false;  // a "stacktrace" member on error and above
  bool sample = false;
  int error_fd = 2;  // where failures of the logger itself are reported
  // Monotonic nanoseconds for the folding of expected errors and the bound on the logger's own
  // failure notices (none: the steady clock).
  int64_t (*monotonic_ns)() = nullptr;
};

class Logger {
 public:
  Logger(std::unique_ptr<Writer> out, LoggerOptions opts);

  void Debug(Msg msg, std::initializer_list<Field> fields = {});
  void Info(Msg msg, std::initializer_list<Field> fields = {});
  void Info(Msg msg, const std::vector<Field>& fields);
  void Warn(Msg msg, std::initializer_list<Field> fields = {});
  void Warn(Msg msg, const std::vector<Field>& fields);
  void Error(Msg msg, std::initializer_list<Field> fields = {});
  // An error the agent meets in its normal life and lives with (the report service down, no
  // ListenAddress yet): no stack trace, and repeats are folded: of one message with the same
  // fields, the first is written, the next within 60 s only counted, and the first one after
  // that carries "repeated": "same error N times in the last 60 s".
  void Expected(Msg msg, std::initializer_list<Field> fields = {});
  // An error an operator or a caller causes and expects, told once per occurrence (a script the
  // download server does not have, a digest that does not match, a program that failed, a
  // configuration refused): error level, no stack trace, never folded (each is the record of
  // one call or one reload).
  void Refused(Msg msg, std::initializer_list<Field> fields = {});

  // An entry of a library's own, at its file and line: no stack trace (it would show only the
  // library's frames), sampled like every other entry.
  void Library(Level level, Msg msg, std::initializer_list<Field> fields = {});

  bool Enabled(Level level) const { return level >= this->level(); }
  Level level() const { return level_.load(std::memory_order_relaxed); }
  // From now on, entries below `level` are left out.
  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }

  // Reopens the destination (SIGHUP): a log file moved away is continued in a new one.
  void Reopen() { out_->Reopen(); }
  // Waits up to `limit` until the entries made so far are written.
  bool Flush(std::chrono::milliseconds limit) { return out_->Flush(limit); }
  // Entries dropped because the destination did not keep up.
  uint64_t dropped() const { return out_->dropped(); }

 private:
  void Write(Level level, const Msg& msg, const Field* fields, size_t count, bool stack = true);

  std::unique_ptr<Writer> out_;
  const LoggerOptions opts_;
  std::atomic<Level> level_;
  std::unique_ptr<Sampler> sampler_;
  // Entries the writer could not write are told on the error descriptor.
  ErrorNotice errors_;
  // Expected errors being folded: by message and fields, when the last was written and how
  // many were left out since.
  struct Fold {
    int64_t written_ns;
    uint64_t folded;
  };
  std::mutex fold_mu_;
  std::unordered_map<std::string, Fold> folds_;  // guarded by fold_mu_
};

// One entry as a line, made now: the level, the time, the caller, the message and `fields` (no
// stack trace, no thread fields). For the logger's own entries.
std::string FormatLine(Level level, Msg msg, std::initializer_list<Field> fields);

// While it lives, every entry this thread writes carries these text fields after its own (the
// entries of one control call share its id). Scopes nest; the inner one's fields come last.
class ThreadFields {
 public:
  explicit ThreadFields(std::vector<std::pair<std::string, std::string>> fields);
  ~ThreadFields();
  ThreadFields(const ThreadFields&) = delete;
  ThreadFields& operator=(const ThreadFields&) = delete;

  // The fields of the scopes open on this thread, outermost first.
  static void AppendTo(std::string& line);

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
  ThreadFields* outer_;
};

// One fact a call's work noted: for its audit trail line, and for its `call` log entry too
// unless `in_call_entry` is false (a fact the entry did not carry before the audit trail did).
struct CallNote {
  std::string key, value;
  bool in_call_entry = true;
};

// Facts the work of a control call finds out for the call's closing entries (who signed the
// script that ran, a program's exit status): noted on the thread that does the work, kept by the
// innermost CallNotes open there.
class CallNotes {
 public:
  CallNotes();
  ~CallNotes();
  CallNotes(const CallNotes&) = delete;
  CallNotes& operator=(const CallNotes&) = delete;

  // Adds (key, value) to the innermost scope of this thread (replacing the value of a key noted
  // before); nothing when none is open.
  static void Note(std::string key, std::string value, bool in_call_entry = true);
  std::vector<CallNote> Take() { return std::move(notes_); }

 private:
  std::vector<CallNote> notes_;
  CallNotes* outer_;
};

// Where the log goes and from which level on, as the configuration's [Log] table says.
struct Options {
  std::string file;   // empty or "stdout": standard output; else the path of a rotated file
  std::string level;  // a name getLevel knows; anything else means info
};

// Builds the logger: standard output when `file` is empty or "stdout", otherwise the rotating
// file at that path.
std::unique_ptr<Logger> New(const Options& options);
std::unique_ptr<Logger> newStdoutLog(const Options& options);
std::unique_ptr<Logger> newFileLog(const Options& options);

// The process-wide logger: the one installed (main installs the one its configuration asks for),
// else, on first use, the standard-output logger at info. Never replaced.
Logger& Log();

// Makes `logger` the process-wide logger when none has been built yet; false otherwise. For
// programs that do not log from a configuration file, such as tests.
bool InstallLogger(std::unique_ptr<Logger> logger);

// "2025-03-04T10:20:30+08:00", or with "Z" for a zero offset.
std::string FormatTime(int64_t unix_seconds);

}  // namespace brantix::logx
