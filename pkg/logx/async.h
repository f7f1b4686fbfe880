#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/logx/logger.h"

namespace brantix::logx {

// A writer that never makes its caller wait for the destination: a line is put in a buffer of at
// most `max_pending` bytes and written by a thread of the writer's own (lines that are waiting
// together go out in one write where the destination allows). A destination that does not keep
// up (a reader that stopped reading standard output, a stalled journal, a slow disk) costs lines,
// not time: past the bound a line is dropped and counted, and once writing works again one
// warning entry says how many were lost. Failures of the destination itself are told on
// `error_fd`, at most once a second, as the logger tells them.
//
// The thread is woken once per batch, not per line: woken by the first line put in an empty
// buffer, it lets lines gather for up to kLinger (or until kBatchBytes wait, or a Flush asks)
// before it writes them, so that a busy agent's entries cost a wake-up per batch.
//
// When no thread can be started the lines are written on the caller's thread.
class AsyncWriter : public Writer {
 public:
  static constexpr size_t kDefaultMaxPending = 1 << 20;
  static constexpr std::chrono::milliseconds kLinger{5};
  static constexpr size_t kBatchBytes = 64 << 10;

  AsyncWriter(std::unique_ptr<Writer> out, size_t max_pending = kDefaultMaxPending,
              int error_fd = 2);
  // The thread is let go (it may be stuck in a write that never returns); lines still queued
  // are dropped. Call Flush first to wait for them.
  ~AsyncWriter() override;

  absl::Status Write(std::string_view line) override;
  void Reopen() override;

  // Waits until every line queued so far is written (or dropped), at most `limit`. False when
  // the destination did not take them in time.
  bool Flush(std::chrono::milliseconds limit) override;

  // Lines dropped because the destination did not keep up, since the start.
  uint64_t dropped() const override { return dropped_total_.load(std::memory_order_relaxed); }

 private:
  struct Shared;
  static void Loop(const std::shared_ptr<Shared>& s);
  std::shared_ptr<Shared> shared_;
  std::atomic<uint64_t> dropped_total_{0};
};

// Standard output as the agent writes it: the standard-output log and the plain lines
// ("grpc server listening on: ...", "process exit.") share this one queue, so they keep their
// order, and neither ever waits for a reader that does not read.
AsyncWriter& StandardOutput();

// Writes `text` and a newline on standard output, after the entries logged there before it.
void PrintLine(std::string_view text);

// Waits up to `limit` until what was logged and printed so far has been written (at the end of
// the process).
bool Flush(std::chrono::milliseconds limit);

// Entries dropped by the process's writers because their destination did not keep up.
uint64_t DroppedEntries();

}  // namespace brantix::logx
