#include "pkg/logx/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/logx/async.h"
#include "pkg/logx/rotate.h"
#include "testing/tempdir.h"

namespace brantix::logx {

struct Point {
  int x, y;
};
void AppendJson(std::string& out, const Point& p) {
  out += "{\"x\":" + std::to_string(p.x) + ",\"y\":" + std::to_string(p.y) + "}";
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Capture : public Writer {
 public:
  explicit Capture(std::vector<std::string>* lines) : lines_(lines) {}
  absl::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_->emplace_back(line);
    return absl::OkStatus();
  }

 private:
  std::mutex mu_;
  std::vector<std::string>* lines_;
};

// The line with its time stamp replaced by TS.
std::string Normalize(const std::string& line) {
  static const std::regex ts(R"re("ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re");
  return std::regex_replace(line, ts, "\"ts\":\"TS\"");
}

TEST(Format, FieldKindsAndEscapes) {
  std::vector<std::string> lines;
  Logger log(std::make_unique<Capture>(&lines), {.level = Level::kDebug});
  std::vector<std::string> list = {"a", "b c"};
  std::vector<std::string> empty;
  absl::Status err = absl::UnknownError("exit status 2");
  absl::Status ok = absl::OkStatus();
  std::map<std::string, int> unused;
  struct Case {
    std::function<void()> log;
    std::string want;  // after "msg":..., up to the closing brace
  };
  // One case a line: the expected caller line is counted from here.
  // clang-format off
  const int line = __LINE__;
  std::vector<Case> cases = {
      {[&] { log.Info("m", {String("k", "v")}); }, R"(,"k":"v")"},
      {[&] { log.Info("m", {Int("n", -42)}); }, R"(,"n":-42)"},
      {[&] { log.Info("m", {Error(err)}); }, R"(,"error":"exit status 2")"},
      {[&] { log.Info("m", {Error(ok), String("after", "x")}); }, R"(,"after":"x")"},
      {[&] { log.Info("m", {Strings("l", list), Strings("e", empty)}); }, R"(,"l":["a","b c"],"e":[])"},
      {[&] { log.Info("m", {Object("p", Point{1, 2})}); }, R"(,"p":{"x":1,"y":2})"},
      {[&] { log.Info("m", {String("q", "a\"b\\c\nd\re\tf")}); }, R"(,"q":"a\"b\\c\nd\re\tf")"},
      {[&] { log.Info("m", {String("c", std::string("\x01\x1f\x7f", 3))}); }, R"(,"c":"\u0001\u001f)" "\x7f\""},
      {[&] { log.Info("m", {String("h", "<a>&")}); }, R"(,"h":"<a>&")"},
      {[&] { log.Info("m", {String("u", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")}); }, ",\"u\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {[&] { log.Info("m", {String("bad", "a\xff" "b\xe2\x82" "c\xc0\xaf")}); }, R"(,"bad":"a\ufffdb\ufffd\ufffdc\ufffd\ufffd")"},
  };
  // clang-format on
  for (size_t i = 0; i < cases.size(); ++i) {
    lines.clear();
    cases[i].log();
    ASSERT_EQ(lines.size(), 1u) << i;
    std::string want = std::string(R"({"level":"info","ts":"TS","caller":"logx/logger_test.cpp:)") +
                       std::to_string(line + 2 + static_cast<int>(i)) + R"(","msg":"m")" +
                       cases[i].want + "}\n";
    EXPECT_EQ(Normalize(lines[0]), want) << i;
  }
}

TEST(Format, TimeUsesLocalOffsetAndZForUtc) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(FormatTime(1741054830), "2025-03-04T02:20:30Z");
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(FormatTime(1741054830), "2025-03-04T10:20:30+08:00");
  setenv("TZ", "XST+3:30", 1);
  tzset();
  EXPECT_EQ(FormatTime(1741054830), "2025-03-03T22:50:30-03:30");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Levels, NamesAreExact) {
  const std::pair<const char*, Level> cases[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},    {"warn", Level::kWarn},
      {"error", Level::kError}, {"panic", Level::kPanic},  {"DEBUG", Level::kInfo},
      {"Info", Level::kInfo},   {"verbose", Level::kInfo}, {"", Level::kInfo},
      {" debug", Level::kInfo},
  };
  for (auto [name, want] : cases) EXPECT_EQ(getLevel(name), want) << name;
}

TEST(Levels, EntriesBelowTheLevelAreDropped) {
  std::vector<std::string> lines;
  Logger info(std::make_unique<Capture>(&lines), {.level = Level::kInfo});
  info.Debug("hidden");
  info.Info("shown");
  info.Error("shown too");
  EXPECT_EQ(lines.size(), 2u);
  lines.clear();
  Logger panic(std::make_unique<Capture>(&lines), {.level = Level::kPanic});
  panic.Error("nothing the agent makes passes panic");
  EXPECT_TRUE(lines.empty());
}

TEST(Sampling, FirstHundredThenEveryHundredthPerLevelAndMessage) {
  std::vector<std::string> lines;
  Logger sampled(std::make_unique<Capture>(&lines), {.level = Level::kDebug, .sample = true});
  for (int i = 0; i < 250; ++i) sampled.Info("repeated");
  EXPECT_EQ(lines.size(), 101u);
  // Another message and another level have counters of their own.
  for (int i = 0; i < 5; ++i) sampled.Info("other");
  for (int i = 0; i < 5; ++i) sampled.Debug("repeated");
  EXPECT_EQ(lines.size(), 111u);

  std::vector<std::string> all;
  Logger unsampled(std::make_unique<Capture>(&all), {.level = Level::kDebug});
  for (int i = 0; i < 250; ++i) unsampled.Info("repeated");
  EXPECT_EQ(all.size(), 250u);
}

TEST(Sampling, ANewWindowStartsAfterASecond) {
  Sampler s;
  int64_t t0 = 5'000'000'000;
  int passed = 0;
  for (int i = 0; i < 150; ++i) passed += s.Check(Level::kInfo, "m", t0);
  EXPECT_EQ(passed, 100);
  EXPECT_TRUE(s.Check(Level::kInfo, "m", t0 + 1'000'000'001));  // counts from 1 again
}

__attribute__((noinline)) void LogAnError(Logger& log) { log.Error("boom", {String("k", "v")}); }

TEST(Stacktrace, StdoutLoggerAddsFramesOnErrorsOnly) {
  std::vector<std::string> lines;
  Logger log(std::make_unique<Capture>(&lines), {.level = Level::kDebug, .stacktrace = true});
  LogAnError(log);
  log.Info("no trace");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(
      lines[0],
      HasSubstr(R"("k":"v","stacktrace":"brantix::logx::(anonymous namespace)::LogAnError)"));
  EXPECT_THAT(lines[0], HasSubstr("\\n\\t"));
  EXPECT_THAT(lines[0], HasSubstr("logger_test.cpp:"));
  EXPECT_THAT(lines[1], Not(HasSubstr("stacktrace")));
}

// Expected errors: no stack trace; a repeat within a minute is counted, not written, and the
// first after the minute says how many were folded into it. Another error is its own.
int64_t fake_ns = 0;
TEST(Stacktrace, ExpectedErrorsCarryNoTraceAndRepeatsFold) {
  std::vector<std::string> lines;
  Logger log(std::make_unique<Capture>(&lines),
             {.stacktrace = true, .monotonic_ns = [] { return fake_ns; }});
  absl::Status down = absl::UnavailableError("connection refused");
  absl::Status other = absl::UnavailableError("no route to host");
  for (int i = 0; i < 13; ++i) {
    fake_ns += 5'000'000'000;  // every 5 s
    log.Expected("could not report", {Error(down)});
  }
  log.Expected("could not report", {Error(other)});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("connection refused"));
  EXPECT_THAT(lines[0], Not(HasSubstr("stacktrace")));
  EXPECT_THAT(lines[0], Not(HasSubstr("repeated")));
  // At 5 s the first is written, 10 s .. 60 s are folded (11), 65 s is written and says so.
  EXPECT_THAT(lines[1], HasSubstr(R"("repeated":"same error 11 times in the last 60 s")"));
  EXPECT_THAT(lines[2], HasSubstr("no route to host"));
  EXPECT_THAT(lines[2], Not(HasSubstr("repeated")));
  // Left below the level, like any error entry.
  Logger quiet(std::make_unique<Capture>(&lines), {.level = Level::kPanic});
  quiet.Expected("could not report", {Error(down)});
  EXPECT_EQ(lines.size(), 3u);
}

TEST(Choice, StdoutOrFileByTheFileSetting) {
  testing::TempDir dir;
  // Only the empty text and exactly "stdout" pick standard output; the rest are file paths.
  EXPECT_NE(New({.file = "", .level = "debug"}), nullptr);
  EXPECT_NE(New({.file = "stdout", .level = "debug"}), nullptr);
  std::string path = dir.Join("Stdout");
  auto file_log = New({.file = path, .level = "debug"});
  file_log->Error("to the file");
  ASSERT_TRUE(file_log->Flush(std::chrono::seconds(10)));
  std::string content = testing::ReadFile(path);
  EXPECT_THAT(content, HasSubstr(R"("msg":"to the file")"));
  EXPECT_THAT(content, Not(HasSubstr("stacktrace")));
  // A file logger does not sample.
  for (int i = 0; i < 250; ++i) file_log->Info("again");
  ASSERT_TRUE(file_log->Flush(std::chrono::seconds(10)));
  content = testing::ReadFile(path);
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 251);
}

std::atomic<int64_t> notice_ns{1};
TEST(Failures, AnUnwritableDirectoryLosesTheEntryAndSaysSoOnStderr) {
  testing::TempDir dir;
  std::string err_path = dir.Join("stderr");
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(err_fd, 0);
  // Not even root can make a directory here.
  RotateOptions rotate{.filename = "/proc/brantix-no-such-dir/sub/agent.log"};
  Logger log(
      std::make_unique<RotatingWriter>(rotate),
      {.level = Level::kInfo, .error_fd = err_fd, .monotonic_ns = [] { return notice_ns.load(); }});
  // At most a notice a second, however many entries are lost: a full disk must not flood the
  // journal; the next notice says how many went meanwhile.
  for (int i = 0; i < 200; ++i) log.Info("lost");
  std::string err = testing::ReadFile(err_path);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_THAT(err, HasSubstr(" write error: can't make directories for new logfile: "));
  EXPECT_THAT(err, HasSubstr("mkdir /proc/brantix-no-such-dir"));
  notice_ns += 999'000'000;
  log.Info("still within the second");
  notice_ns += 2'000'000;
  log.Info("one more");
  close(err_fd);
  err = testing::ReadFile(err_path);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  EXPECT_THAT(err, HasSubstr("(200 more entries lost before this one)"));
}

TEST(Concurrency, LinesOfManyThreadsNeverMix) {
  testing::TempDir dir;
  std::string path = dir.Join("agent.log");
  {
    Logger log(std::make_unique<RotatingWriter>(RotateOptions{.filename = path}), {});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&log, t] {
        std::string payload(200 + t * 50, static_cast<char>('a' + t));
        for (int i = 0; i < 500; ++i) log.Info("concurrent", {String("p", payload), Int("i", i)});
      });
    }
    for (auto& th : threads) th.join();
  }
  std::string content = testing::ReadFile(path);
  static const std::regex whole(
      R"(^\{"level":"info","ts":"[^"]+","caller":"[^"]+","msg":"concurrent","p":"([a-h])\1*","i":\d+\}$)");
  size_t count = 0, start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    ASSERT_TRUE(std::regex_match(content.substr(start, end - start), whole)) << start;
    start = end + 1;
    ++count;
  }
  EXPECT_EQ(count, 8u * 500u);
}

}  // namespace
}  // namespace brantix::logx

namespace brantix::logx {
namespace {

// A reader that stops reading holds no caller: entries past the buffer are dropped and counted,
// and once the reader reads again the log says how many went.
TEST(Async, AStalledReaderCostsEntriesNotTime) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  auto writer = std::make_unique<AsyncWriter>(std::make_unique<FdWriter>(p[1]), 64 << 10);
  AsyncWriter* async = writer.get();
  Logger log(std::move(writer), {.level = Level::kInfo});
  // Far more than the pipe (64 KiB) and the buffer (64 KiB) hold: were a caller held by the
  // stalled reader, this would never end.
  const std::string filler(200, 'x');
  for (int i = 0; i < 20000; ++i) log.Info("entry", {String("filler", filler)});
  const uint64_t dropped = async->dropped();
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, 20000u);
  // The reader comes back: everything written is whole lines, and the notices count the loss.
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  ASSERT_TRUE(log.Flush(std::chrono::seconds(30)));
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_EQ(async->dropped(), dropped);
  uint64_t noticed = 0;
  std::regex notice(R"(\{"level":"warn",[^\n]*"msg":"log entries lost","count":([0-9]+),)");
  for (auto it = std::sregex_iterator(got.begin(), got.end(), notice); it != std::sregex_iterator();
       ++it) {
    noticed += std::stoull((*it)[1]);
  }
  EXPECT_EQ(noticed, dropped);
  size_t entries = 0;
  for (size_t at = 0; (at = got.find("\"msg\":\"entry\"", at)) != std::string::npos; ++at) {
    ++entries;
  }
  EXPECT_EQ(entries + dropped, 20000u);
  EXPECT_EQ(got.back(), '\n');
}

// What is queued is written in order, and Flush waits for it.
TEST(Async, FlushWaitsForWhatWasQueued) {
  testing::TempDir dir;
  std::string path = dir.Join("a.log");
  auto log = New({.file = path, .level = "info"});
  for (int i = 0; i < 100; ++i) log->Info("n", {Int("i", i)});
  ASSERT_TRUE(log->Flush(std::chrono::seconds(10)));
  std::string content = testing::ReadFile(path);
  size_t at = 0;
  for (int i = 0; i < 100; ++i) {
    at = content.find("\"i\":" + std::to_string(i) + "}", at);
    ASSERT_NE(at, std::string::npos) << i;
  }
}

}  // namespace
}  // namespace brantix::logx
