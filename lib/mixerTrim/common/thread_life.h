// The life of an engine's own std::thread (Windows, macOS): started on the
// first job or watcher, ended by itself after an idle while (the next one
// joins it), and at the last environment's end woken, joined and cleared of
// what is left. A thread stuck in a system call that never returns does not
// hold the process at its exit: it is waited for about a second, then left
// to finish on its own, with the module pinned so that its code stays. The engine supplies its thread's body (Main),
// how it is woken (WakeLocked) and whether it can start at all (CanStart). Linux runs libpulse's main loop behind the
// same Worker hooks instead.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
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
  // Keeps the module's code loaded for the rest of the process: called when
  // the thread is left running at the last environment's end.
  virtual void PinModule() {}

  bool StartLocked() override {
    // One left running at the last environment's end takes what comes
    // meanwhile, or starts a new thread for it when it is done.
    if (running_) return true;
    if (!CanStart()) return false;
    try {
      // One that ended idle is past its last use of the lock; the new thread joins it.
      thread_ = std::thread(&ThreadWorker::Run, this, std::move(thread_), ++started_);
    } catch (const std::system_error&) {
      return false;
    }
    running_ = true;
    return true;
  }

  void StopLocked(std::unique_lock<std::mutex>& lock) override {
    if (watchdog_.joinable()) {
      watchdog_stop_ = true;
      watchdog_wake_.notify_all();
      std::thread watchdog = std::move(watchdog_);
      lock.unlock();
      watchdog.join();
      lock.lock();
      watchdog_stop_ = false;
    }
    if (!lingering_) {
      stopping_ = true;
      this->WakeLocked();
      // A job in flight is waited for, but not for ever: the system's own
      // call cannot be cut short, and an audio service that hangs must not
      // keep an app from quitting.
      if (ended_.wait_for(lock, kStopWait, [&] { return exited_ == started_ || !thread_.joinable(); })) {
        std::thread thread = std::move(thread_);
        lock.unlock();
        if (thread.joinable()) thread.join();
        lock.lock();
        stopping_ = false;
        running_ = false;
      } else {
        // It finishes its call on its own and then ends (Run): the worker
        // is never destroyed, and the module's code is pinned.
        lingering_ = true;
        thread_.detach();
        PinModule();
      }
    }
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

  // With the lock held: the next job, or null. One whose caller gave up,
  // or that is past its deadline, is answered so and never carried out: a
  // set that reached the thread after its caller heard of a timeout must
  // not change anything.
  Job* TakeJobLocked() {
    const auto now = std::chrono::steady_clock::now();
    while (!this->queue_.empty()) {
      Job* job = this->queue_.front();
      this->queue_.pop_front();
      if (job->abandoned) {
        delete job;
        continue;
      }
      if (job->deadline != std::chrono::steady_clock::time_point{} && now >= job->deadline) {
        job->timed_out = true;
        HandBack(job);
        continue;
      }
      in_flight_ = job;
      WatchDeadlinesLocked();
      return job;
    }
    return nullptr;
  }

  // With the lock held: hands a finished job back.
  void Finish(Job* job) {
    if (job == in_flight_) in_flight_ = nullptr;
    HandBack(job);
  }

  void QueuedLocked() override { WatchDeadlinesLocked(); }

  // Under the worker's lock. `joined_`: a watcher joined, and hears once
  // that it watches; `started_` numbers the threads, `exited_` is the last
  // whose body returned; `lingering_`: one was left running at the last
  // environment's end.
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  bool joined_ = false;
  unsigned started_ = 0;
  unsigned exited_ = 0;
  bool lingering_ = false;

 private:
  static constexpr std::chrono::milliseconds kStopWait{1000};
  using TimePoint = std::chrono::steady_clock::time_point;

  // With the lock held: the watchdog looks at the deadlines, started the
  // first time a job comes.
  void WatchDeadlinesLocked() {
    if (!watchdog_.joinable() && !watchdog_stop_) {
      try {
        watchdog_ = std::thread(&ThreadWorker::Watchdog, this);
      } catch (const std::system_error&) {
        // Without it a Promise waits for the system's own answer.
      }
    }
    watchdog_wake_.notify_all();
  }

  // Answers each Promise whose deadline passes while its job waits or runs,
  // so that a system call that never returns neither keeps its caller
  // waiting nor holds the process; a job that runs on is answered to nobody.
  void Watchdog() {
    std::unique_lock<std::mutex> lock(this->mutex_);
    while (!watchdog_stop_) {
      const TimePoint now = std::chrono::steady_clock::now();
      TimePoint next = TimePoint::max();
      for (auto it = this->queue_.begin(); it != this->queue_.end();) {
        Job* job = *it;
        if (job->deferred != nullptr && job->deadline != TimePoint{}) {
          if (now >= job->deadline) {
            it = this->queue_.erase(it);
            job->timed_out = true;
            HandBack(job);
            continue;
          }
          next = std::min(next, job->deadline);
        }
        ++it;
      }
      if (in_flight_ != nullptr && in_flight_->deferred != nullptr && in_flight_->deadline != TimePoint{}) {
        if (now >= in_flight_->deadline)
          AnswerLate(in_flight_);
        else
          next = std::min(next, in_flight_->deadline);
      }
      if (next == TimePoint::max())
        watchdog_wake_.wait(lock);
      else
        watchdog_wake_.wait_until(lock, next);
    }
  }

  // With the lock held: the caller of a job still running is told of the
  // timeout now, and the job, once done, is deleted.
  static void AnswerLate(Job* job) {
    Job* notice = new (std::nothrow) Job();
    if (notice == nullptr) return;
    notice->deferred = job->deferred;
    notice->env = job->env;
    notice->timed_out = true;
    job->deferred = nullptr;
    job->abandoned = true;
    HandBack(notice);
  }

  void Run(std::thread previous, unsigned number) {
    Main(std::move(previous));
    std::lock_guard<std::mutex> lock(this->mutex_);
    exited_ = number;
    ended_.notify_all();
    if (!lingering_) return;
    // Left running at the last environment's end, it is done now: whoever
    // came since gets a thread of their own.
    lingering_ = false;
    stopping_ = false;
    running_ = false;
    if (!this->queue_.empty() || !this->watchers_.empty()) StartLocked();
  }

  std::condition_variable ended_;
  // The job the thread is carrying out, and the watchdog over the deadlines.
  Job* in_flight_ = nullptr;
  std::thread watchdog_;
  bool watchdog_stop_ = false;
  std::condition_variable watchdog_wake_;
};

}  // namespace common
}  // namespace mixer_trim
