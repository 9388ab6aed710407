// The Linux module's one thread that talks to the sound server, shared by
// every script thread (main thread and workers) of the process. Only it
// touches libpulse; the others hand it jobs and watchers. It starts on first
// use, closes the connection after kIdleClose without calls and nobody
// watching, and is stopped and joined when the last environment ends.
#pragma once

#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection.h"
#include "jobs.h"

namespace mixer_trim {

class ConnectionThread {
 public:
  // The process's one; never destroyed: the last environment stops the
  // thread, and a static destructor would run after the runtime is gone.
  static ConnectionThread& Get();

  // Each environment that loads the module attaches once and detaches when
  // it ends; the last one to go stops the thread and closes the connection.
  void Attach();
  void Detach();

  // The lock over the queue, the watchers and everything marked as under the
  // connection thread's lock.
  std::mutex& mutex() { return mutex_; }

  // Hands a job over; false when the thread cannot be started.
  bool Submit(Job* job);
  // Adds a watcher; false when the thread cannot be started.
  bool Watch(const std::shared_ptr<Watcher>& watcher);
  // With the lock held: takes a watcher out, never to be called again.
  void Unwatch(const std::shared_ptr<Watcher>& watcher);

 private:
  ConnectionThread() = default;

  // With the lock held. A thread that cannot be made is a failed call, not
  // an abort.
  bool Start();
  static void* Main(void* self);

  // On the connection thread.
  void Loop();
  // Between jobs: closes an idle connection, keeps one open for watchers.
  // Answers how long the loop may wait, in microseconds, or -1 for ever.
  int TendConnection(bool watching, const std::string& watch_server);
  // The watchers hear of the failure; the next attempt is a while away.
  int RetryWatchLater(int error);
  void RunJob(Job* job);
  bool Work(Job* job);
  // The watchers hear of a lost server once, until it answers again.
  void ReportLost(int error);
  static void Changed(void* self);
  void Notify(int error);
  // With the lock held: hands the answer back.
  void Finish(Job* job);

  // Start and stop of the thread, against the environments that use it.
  std::mutex life_;
  int users_ = 0;

  // The queue, the watchers and the thread's start, for every thread.
  std::mutex mutex_;
  pthread_t thread_{};
  bool running_ = false;
  pa_mainloop* loop_ = nullptr;
  // Read by the connection thread inside its waits too, without the lock.
  std::atomic<bool> stopping_{false};
  std::deque<Job*> queue_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
  std::string watch_server_;

  // The connection thread's own.
  std::unique_ptr<Connection> connection_;
  bool watch_healthy_ = true;
  Clock::time_point last_used_;
  Clock::time_point next_watch_try_;
};

}  // namespace mixer_trim
