// The life of an engine's own std::thread (Windows, macOS): started on the
// first job or watcher, ended by itself after an idle while (the next one
// joins it), and at the last environment's end woken, joined and cleared of
// what is left. The engine supplies its thread's body (Main), how it is
// woken (WakeLocked) and whether it can start at all (CanStart). Linux runs
// libpulse's main loop behind the same Worker hooks instead.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "worker.h"

namespace mixer_trim {
namespace common {

template <class Job, class Watcher>
class ThreadWorker : public Worker<Job, Watcher> {
 public:
  // Adds a watcher, which hears once that it watches; false when the thread
  // cannot be started.
  bool Watch(const std::shared_ptr<Watcher>& watcher) override {
    std::lock_guard<std::mutex> lock(this->mutex_);
    if (!StartLocked()) return false;
    const bool first = this->watchers_.empty();
    this->watchers_.push_back(watcher);
    JoinedLocked(watcher, first);
    joined_ = true;
    this->WakeLocked();
    return true;
  }

  // With the lock held: takes a watcher out, never to be called again.
  void Unwatch(const std::shared_ptr<Watcher>& watcher) override {
    watcher->closed = true;
    this->watchers_.erase(std::remove(this->watchers_.begin(), this->watchers_.end(), watcher), this->watchers_.end());
    this->WakeLocked();
  }

 protected:
  ThreadWorker() = default;
  ~ThreadWorker() = default;

  // The thread's body; `previous`, a thread that ended idle, is joined there
  // rather than under the lock. It returns when `stopping_` is set, or,
  // with the lock held and `running_` cleared, at its idle end.
  virtual void Main(std::thread previous) = 0;
  // Whatever the thread needs from the system is there (its wake-up).
  virtual bool CanStart() const = 0;
  // With the lock held: a watcher joined; `first`, nobody watched before.
  virtual void JoinedLocked(const std::shared_ptr<Watcher>&, bool) {}

  bool StartLocked() override {
    if (running_) return true;
    if (!CanStart()) return false;
    try {
      // One that ended idle is past its last use of the lock; the new thread joins it.
      thread_ = std::thread(&ThreadWorker::Main, this, std::move(thread_));
    } catch (const std::system_error&) {
      return false;
    }
    running_ = true;
    return true;
  }

  void StopLocked(std::unique_lock<std::mutex>& lock) override {
    stopping_ = true;
    this->WakeLocked();
    std::thread thread = std::move(thread_);
    lock.unlock();
    // A job in flight is waited for: the system's own call cannot be cut short.
    if (thread.joinable()) thread.join();
    lock.lock();
    stopping_ = false;
    running_ = false;
    for (Job* job : this->queue_) delete job;
    this->queue_.clear();
  }

  // What one turn of the thread's loop starts with, under the lock: the next
  // job (or null), whether a watcher joined since the last turn, and whether
  // anybody watches.
  struct Turn {
    Job* job;
    bool tell;
    bool watched;
  };
  Turn BeginTurnLocked() {
    Job* job = TakeJobLocked();
    const bool tell = TakeJoinedLocked();
    return Turn{job, tell, !this->watchers_.empty()};
  }

  // With the lock held: whether a watcher joined since the last look.
  bool TakeJoinedLocked() {
    const bool joined = joined_;
    joined_ = false;
    return joined;
  }

  // With the lock held: the next job, or null.
  Job* TakeJobLocked() {
    if (this->queue_.empty()) return nullptr;
    Job* job = this->queue_.front();
    this->queue_.pop_front();
    return job;
  }

  // Under the worker's lock. `joined_`: a watcher joined, and hears once
  // that it watches.
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  bool joined_ = false;
};

}  // namespace common
}  // namespace mixer_trim
