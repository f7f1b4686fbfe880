#include "pkg/logx/async.h"

#include <unistd.h>

#include "absl/strings/str_cat.h"
#include "pkg/sys/thread.h"

namespace brantix::logx {

struct AsyncWriter::Shared {
  std::unique_ptr<Writer> out;
  size_t max_pending = 0;
  std::mutex mu;
  std::condition_variable cv;  // lines for the thread; progress for Flush
  std::string pending;         // guarded by mu: whole lines, oldest first
  uint64_t queued = 0;         // guarded by mu: lines put in `pending` since the start
  uint64_t done = 0;           // guarded by mu: of those, written or failed
  uint64_t lost = 0;           // guarded by mu: dropped since the last notice
  bool reopen = false;         // guarded by mu
  bool quit = false;           // guarded by mu
  bool lingering = false;      // guarded by mu: the thread lets a batch gather
  int flushes = 0;             // guarded by mu: Flush calls waiting
  ErrorNotice errors;
};

AsyncWriter::AsyncWriter(std::unique_ptr<Writer> out, size_t max_pending, int error_fd)
    : shared_(std::make_shared<Shared>()) {
  shared_->out = std::move(out);
  shared_->max_pending = max_pending;
  shared_->errors = ErrorNotice(error_fd);
  absl::StatusOr<std::thread> t = sys::StartThread("brantix-log", [s = shared_] { Loop(s); });
  if (t.ok()) {
    t->detach();  // it may be held in a write that never returns: nobody waits for it
  } else {
    std::lock_guard lock(shared_->mu);
    shared_->quit = true;  // no thread: lines are written by their callers
  }
}

AsyncWriter::~AsyncWriter() {
  std::lock_guard lock(shared_->mu);
  shared_->quit = true;
  shared_->cv.notify_all();
}

absl::Status AsyncWriter::Write(std::string_view line) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  if (s.quit) {
    lock.unlock();
    absl::Status st = s.out->Write(line);
    if (!st.ok()) s.errors.Report(st);
    return absl::OkStatus();
  }
  if (s.pending.size() + line.size() > s.max_pending) {
    ++s.lost;
    dropped_total_.fetch_add(1, std::memory_order_relaxed);
    return absl::OkStatus();
  }
  bool was_empty = s.pending.empty();
  s.pending.append(line);
  ++s.queued;
  if (was_empty || (s.lingering && s.pending.size() >= kBatchBytes)) {
    lock.unlock();  // the writer it wakes takes the lock at once
    s.cv.notify_all();
  }
  return absl::OkStatus();
}

void AsyncWriter::Reopen() {
  std::lock_guard lock(shared_->mu);
  shared_->reopen = true;
  shared_->cv.notify_all();
}

bool AsyncWriter::Flush(std::chrono::milliseconds limit) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  const uint64_t target = s.queued;
  ++s.flushes;
  s.cv.notify_all();  // a batch that gathers goes out now
  bool done = s.cv.wait_for(lock, limit, [&] { return s.done >= target || s.quit; });
  --s.flushes;
  return done;
}

void AsyncWriter::Loop(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  std::string batch;
  std::unique_lock lock(s.mu);
  for (;;) {
    s.cv.wait(lock, [&] { return !s.pending.empty() || s.reopen || s.quit; });
    if (s.quit) return;
    // Lines that come soon after the first go out with it.
    s.lingering = true;
    s.cv.wait_for(lock, kLinger, [&] {
      return s.quit || s.reopen || s.flushes > 0 || s.pending.size() >= kBatchBytes;
    });
    s.lingering = false;
    if (s.quit) return;
    bool reopen = std::exchange(s.reopen, false);
    batch.clear();
    batch.swap(s.pending);
    const uint64_t upto = s.queued;
    const uint64_t lost = std::exchange(s.lost, 0);
    lock.unlock();
    if (reopen) s.out->Reopen();
    absl::Status st = batch.empty() ? absl::OkStatus() : s.out->WriteLines(batch);
    if (!st.ok()) {
      s.errors.Report(st);
    } else if (lost > 0) {
      // Writing works again: say what the stall cost, in the log itself.
      std::string notice = FormatLine(Level::kWarn, "log entries lost",
                                      {Int("count", static_cast<int64_t>(lost)),
                                       String("reason", "the log's destination did not keep up")});
      (void)s.out->Write(notice);
    }
    if (batch.capacity() > (4 << 20)) std::string().swap(batch);
    lock.lock();
    if (!st.ok()) s.lost += lost;  // still owed a notice
    s.done = upto;
    s.cv.notify_all();
  }
}

namespace {

// Standard output as a Writer of the log: every line goes through the shared queue.
AsyncWriter* StandardOutputWriter() {
  static AsyncWriter* w = new AsyncWriter(std::make_unique<FdWriter>(1));
  return w;
}

}  // namespace

AsyncWriter& StandardOutput() { return *StandardOutputWriter(); }

void PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)StandardOutput().Write(line);
}

}  // namespace brantix::logx
