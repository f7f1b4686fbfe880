#include "center/reporter/bounded_work.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include "absl/strings/str_cat.h"
#include "pkg/sys/thread.h"

namespace brantix::reporter {

absl::Status BoundedWork::Run(const ctx::CtxPtr& ctx, std::string_view what,
                              std::chrono::milliseconds limit, std::function<void()> work) {
  const std::string what_text(what);  // (abseil's string_view is not std's here)
  if (stuck_->load() >= max_stuck_) {
    return absl::UnavailableError(absl::StrCat(what_text, " is still stuck"));
  }
  // What the thread and the caller share; the thread holds it as long as it runs.
  struct Job {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;       // guarded by mu
    bool abandoned = false;  // guarded by mu
  };
  auto job = std::make_shared<Job>();
  absl::StatusOr<std::thread> t = sys::StartThread(
      "brantix-hostread", [job, stuck = stuck_, work = std::move(work)] {
        work();
        std::lock_guard lock(job->mu);
        job->done = true;
        if (job->abandoned) --*stuck;
        job->cv.notify_all();
      });
  if (!t.ok()) {
    return absl::ResourceExhaustedError(absl::StrCat(what_text, ": ", t.status().message()));
  }
  t->detach();  // it may wait in the kernel for ever: nobody joins it
  ctx::OnDone wake(ctx, [&job] {
    std::lock_guard lock(job->mu);
    job->cv.notify_all();
  });
  sys::Clock& clock = ctx->clock();
  const auto until = clock.Now() + limit;
  std::unique_lock lock(job->mu);
  while (!job->done && clock.Now() < until && ctx->Err().ok()) {
    clock.WaitUntil(lock, job->cv, until);
  }
  if (job->done) return absl::OkStatus();
  job->abandoned = true;
  ++*stuck_;
  if (absl::Status err = ctx->Err(); !err.ok()) return err;
  return absl::DeadlineExceededError(absl::StrCat(
      what_text, " took longer than ", std::chrono::duration_cast<std::chrono::seconds>(limit).count(),
      " s"));
}

}  // namespace brantix::reporter
