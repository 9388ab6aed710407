// The worker thread's side that both Node-API engines share: the script
// environments that use it, its lock, the job queue and the watchers. Each
// engine derives its one thread from Worker and supplies the hooks: how its
// thread starts (StartLocked), is woken (WakeLocked) and is stopped and
// joined at the last environment's end (StopLocked).
#pragma once

#include <node_api.h>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "environment.h"
#include "jobs.h"

namespace mixer_trim {
namespace common {

// What every engine's watcher has: set before it is handed over, then fixed,
// and under the worker's lock.
struct WatcherBase {
  napi_threadsafe_function notify = nullptr;
  bool change_queued = false;
  bool closed = false;
};

// What a watcher of an engine with its own thread is told: a change (the
// status `ok`), or a failure; with `unsupported`, the system refuses what
// was asked for good.
template <class Watcher, class Status, Status ok>
struct StatusEvent {
  std::shared_ptr<Watcher> watcher;
  Status status;
  bool unsupported = false;

  bool IsChange() const { return status == ok; }
};

template <class Job, class Watcher>
class Worker {
 public:
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Each environment that loads the module attaches once and detaches when
  // it ends.
  void Attach() {
    std::lock_guard<std::mutex> life(life_);
    ++users_;
  }
  // Drops the environment's jobs that have not started; one in flight is
  // finished and its answer discarded. The last environment to go stops the
  // thread.
  void Detach(const std::shared_ptr<EnvState>& env) {
    std::lock_guard<std::mutex> life(life_);
    std::unique_lock<std::mutex> lock(mutex_);
    env->alive = false;
    DropJobsOf(&queue_, env);
    if (--users_ > 0) return;
    StopLocked(lock);
  }

  // The lock over the queue, the watchers and everything marked as under
  // the worker's lock.
  std::mutex& mutex() { return mutex_; }

  // Adds a watcher; false when the thread cannot be started.
  virtual bool Watch(const std::shared_ptr<Watcher>& watcher) = 0;
  // With the lock held: takes a watcher out, never to be called again.
  virtual void Unwatch(const std::shared_ptr<Watcher>& watcher) = 0;

  // Hands a job over; false when the thread cannot be started.
  bool Submit(Job* job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!StartLocked()) return false;
    queue_.push_back(job);
    QueuedLocked();
    WakeLocked();
    return true;
  }

 protected:
  Worker() = default;
  ~Worker() = default;

  // With the lock held: starts the thread unless it runs; false when it
  // cannot be started (a failed call, never an abort).
  virtual bool StartLocked() = 0;
  // With the lock held: the thread looks at the queue and the watchers.
  virtual void WakeLocked() = 0;
  // With the lock held: a job was queued.
  virtual void QueuedLocked() {}
  // With the lock held, after the last environment's end: stops and joins
  // the thread (it may let go of the lock meanwhile, and holds it again on
  // return) and drops whatever is left.
  virtual void StopLocked(std::unique_lock<std::mutex>& lock) = 0;

  // With the lock held: hands the answer back.
  static void Finish(Job* job) { HandBack(job); }

  // With the lock held: tells every open watcher the Event that `make`
  // makes for it. A change (`is_change`) is told once until its listener
  // has run; a failure each time.
  template <class Event, class Make>
  void TellWatchersLocked(bool is_change, Make make) {
    for (const std::shared_ptr<Watcher>& watcher : watchers_) {
      if (watcher->closed) continue;
      if (is_change) {
        if (watcher->change_queued) continue;
        watcher->change_queued = true;
      }
      Event* event = make(watcher);
      if (napi_call_threadsafe_function(watcher->notify, event, napi_tsfn_nonblocking) != napi_ok) {
        if (is_change) watcher->change_queued = false;
        delete event;
      }
    }
  }

  // Start and stop, against the environments that use the thread.
  std::mutex life_;
  int users_ = 0;
  std::mutex mutex_;
  std::deque<Job*> queue_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
};

}  // namespace common
}  // namespace mixer_trim
