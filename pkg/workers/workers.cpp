#include "pkg/workers/workers.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "absl/strings/str_cat.h"

namespace brantix::workers {
namespace {

std::string Reason(int err) {
  std::string text = std::strerror(err);
  // Lowers the first letter so that the text reads on after the colon: "Cannot allocate memory"
  // becomes "cannot allocate memory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

Workers::~Workers() {
  std::vector<Thread> running;
  {
    std::lock_guard lock(mu_);
    // Once this is set, no thread ends for idleness, so none can move to ended_ and be joined
    // twice. The joins below run without mu_, which the threads need to finish; the loop repeats
    // because a queued task may itself submit and start another thread.
    stopping_ = true;
  }
  cv_.notify_all();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) break;
      running.assign(threads_.begin(), threads_.end());
    }
    for (Thread& t : running) pthread_join(t.id, nullptr);
    {
      std::lock_guard lock(mu_);
      for (const Thread& t : running) {
        threads_.remove_if([&](const Thread& live) { return pthread_equal(live.id, t.id); });
      }
    }
    for (Thread& t : running) Release(&t);
    running.clear();
  }
  Reap();
}

absl::Status Workers::Submit(std::function<void()> task) {
  Reap();
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  if (idle_ >= static_cast<int>(tasks_.size())) {
    // Told once the lock is free, so that the worker it wakes does not wait for it at once.
    lock.unlock();
    cv_.notify_one();
    return absl::OkStatus();
  }
  // Every thread is busy: the first to end its task takes this one.
  if (limit_ > 0 && static_cast<int>(threads_.size()) >= limit_) return absl::OkStatus();
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  Thread& t = threads_.emplace_back();
  t.pool = this;
  t.mapped = stack_size_ + page;
  t.mapping = mmap(nullptr, t.mapped, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  int err = 0;
  std::string what;
  if (t.mapping == MAP_FAILED) {
    err = errno;
    what = "cannot map a thread stack: ";
    t.mapping = nullptr;
  } else {
    mprotect(t.mapping, page, PROT_NONE);  // the guard page: an overflow faults
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, static_cast<char*>(t.mapping) + page, stack_size_);
    err = pthread_create(&t.id, &attr, &Workers::Main, &t);
    pthread_attr_destroy(&attr);
    what = "cannot start a thread: ";
  }
  if (err != 0) {
    Release(&t);
    threads_.pop_back();
    tasks_.pop_back();
    return absl::ResourceExhaustedError(absl::StrCat(what, Reason(err)));
  }
  return absl::OkStatus();
}

void Workers::SetLimit(int max_threads) {
  std::lock_guard lock(mu_);
  limit_ = max_threads;
}

int Workers::threads() {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

int Workers::idle() {
  std::lock_guard lock(mu_);
  return idle_;
}

void* Workers::Main(void* arg) {
  auto* self = static_cast<Thread*>(arg);
  self->pool->Loop(self);
  return nullptr;
}

void Workers::Loop(Thread* self) {
  pthread_setname_np(pthread_self(), "brantix-worker");
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idle_;
      const auto until = clock_->Now() + idle_after_;
      while (tasks_.empty() && !stopping_ && clock_->Now() < until) {
        clock_->WaitUntil(lock, cv_, until);
      }
      // Decided under mu_, so a task that arrives just at the deadline is run rather than left
      // behind by an ending thread.
      bool woken = !tasks_.empty() || stopping_;
      --idle_;
      if (!woken && static_cast<int>(threads_.size()) > keep_) {
        // Idle for long enough, and not one of the last: end. Threads that ended before are
        // joined here, so that their stacks go without waiting for the next task; this one is
        // joined by whoever comes next.
        std::vector<Thread> before;
        // Taken before this thread adds itself, since a thread cannot join itself. The swap also
        // gives each ended thread to exactly one joiner.
        before.swap(ended_);
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
          if (&*it == self) {
            ended_.push_back(*it);
            threads_.erase(it);
            break;
          }
        }
        lock.unlock();
        for (Thread& t : before) {
          pthread_join(t.id, nullptr);
          Release(&t);
        }
        malloc_trim(0);  // what the burst's calls held goes back too
        return;
      }
    }
    if (tasks_.empty()) return;  // stopping, nothing left to run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the task holds goes before the thread waits again
    lock.lock();
  }
}

void Workers::Reap() {
  std::vector<Thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (Thread& t : ended) {
    pthread_join(t.id, nullptr);
    Release(&t);
  }
}

void Workers::Release(Thread* t) {
  if (t->mapping != nullptr) munmap(t->mapping, t->mapped);
  t->mapping = nullptr;
}

}  // namespace brantix::workers
