// The Linux module's connection thread: its start and stop, the job queue,
// the idle close and the watchers' retries.
#include "connection_thread.h"

namespace mixer_trim {

namespace {

// How long the connection stays open after the last call.
constexpr std::chrono::milliseconds kIdleClose{5000};
// While somebody watches and the server is away, how often to look again,
// and how long one such attempt may take.
constexpr std::chrono::milliseconds kWatchRetry{500};
constexpr std::chrono::milliseconds kWatchConnectTimeout{1000};

}  // namespace

ConnectionThread& ConnectionThread::Get() {
  static ConnectionThread* thread = new ConnectionThread();
  return *thread;
}

void ConnectionThread::Attach() {
  std::lock_guard<std::mutex> life(life_);
  ++users_;
}

void ConnectionThread::Detach() {
  std::lock_guard<std::mutex> life(life_);
  if (--users_ > 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_) return;
  stopping_ = true;
  pa_mainloop_wakeup(loop_);
  lock.unlock();
  pthread_join(thread_, nullptr);
  lock.lock();
  running_ = false;
  connection_.reset();
  pa_mainloop_free(loop_);
  loop_ = nullptr;
  stopping_ = false;
  // Nobody is left to answer.
  for (Job* job : queue_) delete job;
  queue_.clear();
}

bool ConnectionThread::Submit(Job* job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Start()) return false;
  queue_.push_back(job);
  pa_mainloop_wakeup(loop_);
  return true;
}

bool ConnectionThread::Watch(const std::shared_ptr<Watcher>& watcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Start()) return false;
  watchers_.push_back(watcher);
  watch_server_ = watcher->server;
  pa_mainloop_wakeup(loop_);
  return true;
}

void ConnectionThread::Unwatch(const std::shared_ptr<Watcher>& watcher) {
  watcher->closed = true;
  for (auto it = watchers_.begin(); it != watchers_.end(); ++it) {
    if (*it == watcher) {
      watchers_.erase(it);
      break;
    }
  }
  if (loop_ != nullptr) pa_mainloop_wakeup(loop_);
}

bool ConnectionThread::Start() {
  if (running_) return true;
  loop_ = pa_mainloop_new();
  if (loop_ == nullptr) return false;
  connection_.reset(new Connection(loop_, stopping_));
  if (pthread_create(&thread_, nullptr, &ConnectionThread::Main, this) != 0) {
    connection_.reset();
    pa_mainloop_free(loop_);
    loop_ = nullptr;
    return false;
  }
  running_ = true;
  return true;
}

void* ConnectionThread::Main(void* self) {
  // Named, so that it can be told apart in a process's thread list.
  pthread_setname_np(pthread_self(), "mixer-trim");
  static_cast<ConnectionThread*>(self)->Loop();
  return nullptr;
}

void ConnectionThread::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!queue_.empty()) {
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      RunJob(job);
      lock.lock();
      Finish(job);
      continue;
    }
    const bool watching = !watchers_.empty();
    const std::string watch_server = watch_server_;
    lock.unlock();
    const int timeout = TendConnection(watching, watch_server);
    // Clears earlier wake-ups, so look for work only after it.
    bool ok = pa_mainloop_prepare(loop_, timeout) >= 0;
    lock.lock();
    const bool work = stopping_ || !queue_.empty();
    lock.unlock();
    if (ok && work) pa_mainloop_wakeup(loop_);
    if (ok) ok = pa_mainloop_poll(loop_) >= 0 && pa_mainloop_dispatch(loop_) >= 0;
    if (!ok) connection_->Drop();
    lock.lock();
  }
  lock.unlock();
  connection_->Drop();
}

int ConnectionThread::TendConnection(bool watching, const std::string& watch_server) {
  Connection& connection = *connection_;
  const auto now = Clock::now();
  if (connection.open() && !connection.Usable()) {
    connection.Drop();
    if (watching) ReportLost(PA_ERR_CONNECTIONTERMINATED);
  }
  if (!watching) {
    watch_healthy_ = true;
    if (!connection.open()) return -1;
    if (now - last_used_ >= kIdleClose) {
      connection.Drop();
      return -1;
    }
    return Micros(last_used_ + kIdleClose - now);
  }
  if (connection.open() && connection.server() != watch_server) connection.Drop();
  if (!connection.open()) {
    if (now < next_watch_try_) return Micros(next_watch_try_ - now);
    int error = PA_OK;
    if (!connection.Connect(watch_server, now + kWatchConnectTimeout, &error)) return RetryWatchLater(error);
  }
  if (!connection.subscribed()) {
    if (!connection.Subscribe(&ConnectionThread::Changed, this)) return RetryWatchLater(PA_ERR_INTERNAL);
    // Whatever happened while nobody was subscribed is news.
    watch_healthy_ = true;
    Notify(PA_OK);
  }
  return -1;
}

int ConnectionThread::RetryWatchLater(int error) {
  ReportLost(error);
  next_watch_try_ = Clock::now() + kWatchRetry;
  return Micros(kWatchRetry);
}

void ConnectionThread::RunJob(Job* job) {
  Connection& connection = *connection_;
  if (connection.open() && (connection.server() != job->server || !connection.Usable())) connection.Drop();
  bool fresh = !connection.open();
  if (fresh && !connection.Connect(job->server, job->deadline, &job->error)) return;
  if (!Work(job) && !fresh && job->error == PA_ERR_CONNECTIONTERMINATED) {
    // The held connection went away (a restarted server): once more, on a
    // new one.
    connection.Drop();
    job->error = PA_OK;
    job->streams.clear();
    job->set = 0;
    if (connection.Connect(job->server, job->deadline, &job->error)) Work(job);
  }
  // Nothing of a failed connection is kept: its pending replies went with it.
  if (job->error != PA_OK) connection.Drop();
  last_used_ = Clock::now();
}

bool ConnectionThread::Work(Job* job) {
  if (!connection_->DefaultSinkStreams(job->deadline, &job->streams, &job->error)) return false;
  if (job->kind == Job::Kind::kSet)
    return connection_->SetLevels(job->pid, job->volume, job->streams, job->deadline, &job->set, &job->error);
  return true;
}

void ConnectionThread::ReportLost(int error) {
  if (!watch_healthy_) return;
  watch_healthy_ = false;
  Notify(error);
}

void ConnectionThread::Changed(void* self) { static_cast<ConnectionThread*>(self)->Notify(PA_OK); }

void ConnectionThread::Notify(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::shared_ptr<Watcher>& watcher : watchers_) {
    if (error == PA_OK) {
      if (watcher->change_queued) continue;
      watcher->change_queued = true;
    }
    auto* event = new Event{watcher, error};
    if (napi_call_threadsafe_function(watcher->notify, event, napi_tsfn_nonblocking) != napi_ok) {
      if (error == PA_OK) watcher->change_queued = false;
      delete event;
    }
  }
}

void ConnectionThread::Finish(Job* job) {
  if (job->deferred == nullptr) {
    job->done = true;
    job->finished.notify_all();
    return;
  }
  if (!job->env->alive || napi_call_threadsafe_function(job->env->settle, job, napi_tsfn_nonblocking) != napi_ok)
    delete job;
}

}  // namespace mixer_trim
