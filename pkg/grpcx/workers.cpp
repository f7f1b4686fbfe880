/*
 * Runs queued tasks in order of arrival on threads that start on demand. Submit wakes an idle
 * thread or starts one, and Loop releases the lock while a task runs. A thread that retires moves
 * its own handle to ended_, to be joined by the next Submit or the destructor.
 */
#include "pkg/grpcx/workers.h"

#include <pthread.h>

namespace brantix::grpcx {

Workers::~Workers() {
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A task still running may submit another and start a thread, so this repeats until no handle is
  // left.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) break;
      threads.merge(threads_);
    }
    for (auto& [id, t] : threads) t.join();
    threads.clear();
  }
  Reap();
}

void Workers::Submit(std::function<void()> task) {
  Reap();
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  // Threads already notified may still count as idle, so the queue's length decides: two tasks and
  // one idle thread start another.
  if (idle_ >= static_cast<int>(tasks_.size())) {
    cv_.notify_one();
    return;
  }
  std::thread t([this] { Loop(); });
  std::thread::id id = t.get_id();
  threads_.emplace(id, std::move(t));
}

int Workers::threads() {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

int Workers::idle() {
  std::lock_guard lock(mu_);
  return idle_;
}

void Workers::Loop() {
  pthread_setname_np(pthread_self(), "brantix-worker");
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idle_;
      bool woken = cv_.wait_for(lock, idle_after_, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      // Once stopping_ is set the wait returns true, so no thread looks for a handle the
      // destructor has taken.
      if (!woken && static_cast<int>(threads_.size()) > keep_) {
        // Idle for long enough, and not one of the last: end, to be joined by the next caller.
        auto self = threads_.find(std::this_thread::get_id());
        ended_.push_back(std::move(self->second));
        threads_.erase(self);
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
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (std::thread& t : ended) t.join();
}

}  // namespace brantix::grpcx
