// The Linux module's connection thread: its start and stop, the job queue,
// a connection per sound server with its idle close, and the watchers'
// subscriptions and retries.
#include "connection_thread.h"

#include <algorithm>
#include <tuple>

namespace mixer_trim {

namespace {

// How long a connection stays open after its last call while nobody watches.
constexpr std::chrono::milliseconds kIdleClose{5000};
// While somebody watches and the server is away, how often to look again,
// and how long one such attempt may take.
constexpr std::chrono::milliseconds kWatchRetry{500};
constexpr std::chrono::milliseconds kWatchConnectTimeout{1000};
// The first wait before connecting to a server that left an operation
// unanswered, doubled while it stays so, up to the last.
constexpr std::chrono::milliseconds kFirstBackoff{250};
constexpr std::chrono::milliseconds kLastBackoff{4000};

// The shorter of two waits in libpulse's microseconds, -1 being for ever.
int Sooner(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

}  // namespace

ConnectionThread& ConnectionThread::Get() {
  static ConnectionThread* thread = new ConnectionThread();
  return *thread;
}

void ConnectionThread::Attach() {
  std::lock_guard<std::mutex> life(life_);
  ++users_;
}

void ConnectionThread::Detach(const std::shared_ptr<EnvState>& env) {
  std::lock_guard<std::mutex> life(life_);
  std::unique_lock<std::mutex> lock(mutex_);
  env->alive = false;
  // Nobody is left to answer: what has not started never will.
  queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                              [&](Job* job) {
                                if (job->env != env) return false;
                                delete job;
                                return true;
                              }),
               queue_.end());
  if (--users_ > 0 || !running_) return;
  stopping_ = true;
  // Always, even with a wake-up pending: one that a wait inside a call
  // already took would leave the thread waiting out its server.
  pa_mainloop_wakeup(loop_);
  lock.unlock();
  pthread_join(thread_, nullptr);
  lock.lock();
  running_ = false;
  links_.clear();
  pa_mainloop_free(loop_);
  loop_ = nullptr;
  wakeup_pending_ = false;
  stopping_ = false;
  for (Job* job : queue_) delete job;
  queue_.clear();
}

bool ConnectionThread::Submit(Job* job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Start()) return false;
  queue_.push_back(job);
  WakeLocked();
  return true;
}

bool ConnectionThread::Watch(const std::shared_ptr<Watcher>& watcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Start()) return false;
  watchers_.push_back(watcher);
  ++watchers_changed_;
  WakeLocked();
  return true;
}

void ConnectionThread::Unwatch(const std::shared_ptr<Watcher>& watcher) {
  watcher->closed = true;
  for (auto it = watchers_.begin(); it != watchers_.end(); ++it) {
    if (*it == watcher) {
      watchers_.erase(it);
      ++watchers_changed_;
      break;
    }
  }
  if (loop_ != nullptr) WakeLocked();
}

bool ConnectionThread::Start() {
  if (running_) return true;
  if (!libpulse::Load()) return false;
  loop_ = pa_mainloop_new();
  if (loop_ == nullptr) return false;
  if (pthread_create(&thread_, nullptr, &ConnectionThread::Main, this) != 0) {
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

void ConnectionThread::WakeLocked() {
  if (wakeup_pending_) return;
  wakeup_pending_ = true;
  pa_mainloop_wakeup(loop_);
}

void ConnectionThread::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The watched servers, made again only when a watcher came or went.
  std::set<std::string> watched;
  uint64_t seen = watchers_changed_ - 1;
  while (!stopping_) {
    if (seen != watchers_changed_) {
      watched.clear();
      for (const std::shared_ptr<Watcher>& watcher : watchers_) watched.insert(watcher->server);
      seen = watchers_changed_;
    }
    if (!queue_.empty()) {
      const std::vector<Job*> batch = TakeBatchLocked();
      lock.unlock();
      RunBatch(batch, watched);
      // Between jobs the watched connections are looked at too, so that a
      // lost server is heard of however busy the queue is.
      TendLinks(watched);
      lock.lock();
      for (Job* job : batch) Finish(job);
      continue;
    }
    lock.unlock();
    const int timeout = TendLinks(watched);
    // Clears earlier wake-ups, so look for work only after it.
    bool ok = pa_mainloop_prepare(loop_, timeout) >= 0;
    lock.lock();
    wakeup_pending_ = false;
    const bool work = stopping_ || !queue_.empty() || watchers_changed_ != seen;
    lock.unlock();
    if (ok && work) pa_mainloop_wakeup(loop_);
    if (ok) ok = pa_mainloop_poll(loop_) >= 0 && pa_mainloop_dispatch(loop_) >= 0;
    if (!ok) links_.clear();
    lock.lock();
  }
  lock.unlock();
  links_.clear();
}

ConnectionThread::Link& ConnectionThread::LinkFor(const std::string& server) {
  std::unique_ptr<Link>& link = links_[server];
  if (!link) link.reset(new Link(this, loop_, stopping_, server));
  return *link;
}

int ConnectionThread::TendLinks(const std::set<std::string>& watched) {
  const auto now = Clock::now();
  int wait = -1;
  for (auto it = links_.begin(); it != links_.end();) {
    Link& link = *it->second;
    Connection& connection = link.connection;
    const bool is_watched = watched.count(link.server) > 0;
    if (connection.open() && !connection.Usable()) {
      connection.Drop();
      if (is_watched) ReportLost(link, PA_ERR_CONNECTIONTERMINATED);
    }
    if (is_watched) {
      // Watching counts as use: a watch closed now keeps its connection for
      // the next one a while.
      link.last_used = now;
      ++it;
      continue;
    }
    link.healthy = true;
    if (connection.open() && now - link.last_used < kIdleClose) {
      wait = Sooner(wait, Micros(link.last_used + kIdleClose - now));
      ++it;
      continue;
    }
    // Idle, or closed and unwatched: nothing of it is kept but its backoff.
    connection.Drop();
    if (now >= link.connect_after) {
      it = links_.erase(it);
    } else {
      wait = Sooner(wait, Micros(link.connect_after - now));
      ++it;
    }
  }
  for (const std::string& server : watched) {
    Link& link = LinkFor(server);
    Connection& connection = link.connection;
    if (!connection.open()) {
      const auto next = std::max(link.next_watch_try, link.connect_after);
      if (now < next) {
        wait = Sooner(wait, Micros(next - now));
        continue;
      }
      int error = PA_OK;
      if (!connection.Connect(server, now + kWatchConnectTimeout, &error)) {
        if (error == PA_ERR_TIMEOUT) BackOff(link);
        ReportLost(link, error);
        link.next_watch_try = Clock::now() + kWatchRetry;
        wait = Sooner(wait, Micros(kWatchRetry));
        continue;
      }
      link.backoff = Clock::duration::zero();
    }
    if (!connection.subscribed()) {
      if (!connection.Subscribe(&ConnectionThread::Changed, &link)) {
        ReportLost(link, PA_ERR_INTERNAL);
        link.next_watch_try = Clock::now() + kWatchRetry;
        wait = Sooner(wait, Micros(kWatchRetry));
        continue;
      }
      // Whatever happened while nobody was subscribed is news.
      link.healthy = true;
      Notify(server, PA_OK);
    } else {
      // A watcher that joins a subscribed connection hears once that it
      // watches.
      Notify(server, PA_OK, true);
    }
  }
  return wait;
}

std::vector<Job*> ConnectionThread::TakeBatchLocked() {
  std::vector<Job*> batch;
  const std::string server = queue_.front()->server;
  bool changes = false;
  for (auto it = queue_.begin(); it != queue_.end();) {
    Job* job = *it;
    if (job->server != server) {
      ++it;
      continue;
    }
    if (job->Reads() && changes) break;
    changes = changes || !job->Reads();
    batch.push_back(job);
    it = queue_.erase(it);
  }
  return batch;
}

void ConnectionThread::RunBatch(const std::vector<Job*>& batch, const std::set<std::string>& watched) {
  // A job that waited out its deadline in the queue fails alone: the server
  // was not asked. The others wait no longer than the oldest of them may.
  const auto now = Clock::now();
  std::vector<Job*> asked;
  Clock::time_point deadline = Clock::time_point::max();
  for (Job* job : batch) {
    if (now >= job->deadline) {
      job->error = PA_ERR_TIMEOUT;
      continue;
    }
    asked.push_back(job);
    deadline = std::min(deadline, job->deadline);
  }
  if (asked.empty()) return;
  const std::string& server = asked.front()->server;
  // Calls alone hold one connection, to the server they last went to; a
  // watched one stays whatever the calls do.
  for (auto& entry : links_) {
    if (entry.first != server && watched.count(entry.first) == 0) entry.second->connection.Drop();
  }
  Link& link = LinkFor(server);
  Connection& connection = link.connection;
  const auto fail = [&](int error) {
    for (Job* job : asked) job->error = error;
  };
  if (connection.open() && !connection.Usable()) {
    connection.Drop();
    ReportLost(link, PA_ERR_CONNECTIONTERMINATED);
  }
  const bool fresh = !connection.open();
  int error = PA_OK;
  if (fresh) {
    // Not before the backoff of a server that left an operation unanswered.
    while (Clock::now() < link.connect_after) {
      if (stopping_ || Clock::now() >= deadline) return fail(stopping_ ? PA_ERR_KILLED : PA_ERR_TIMEOUT);
      connection.Wait(std::min(link.connect_after, deadline));
    }
    if (!connection.Connect(server, deadline, &error)) {
      fail(error);
      if (error == PA_ERR_TIMEOUT) TimedOut(link);
      return;
    }
    link.backoff = Clock::duration::zero();
  }
  bool ok = Work(connection, asked, deadline, &error);
  if (!ok && !fresh && error == PA_ERR_CONNECTIONTERMINATED) {
    // The held connection went away (a restarted server): once more, on a
    // new one.
    connection.Drop();
    ReportLost(link, PA_ERR_CONNECTIONTERMINATED);
    error = PA_OK;
    ok = connection.Connect(server, deadline, &error) && Work(connection, asked, deadline, &error);
  }
  link.last_used = Clock::now();
  if (ok) return;
  fail(error);
  if (error == PA_ERR_TIMEOUT) {
    TimedOut(link);
  } else if (!connection.Usable()) {
    // A failure that left the connection working keeps it.
    connection.Drop();
  }
}

bool ConnectionThread::Work(Connection& connection, const std::vector<Job*>& batch, Clock::time_point deadline,
                            int* error) {
  auto snapshot = std::make_shared<Snapshot>();
  if (!connection.Look(deadline, snapshot.get(), error)) return false;
  // Changes of the same kind to the same process and device: the last one
  // decides what the streams end up with, so only it is sent, and those
  // before it answer as it does. Sent in the order of each one's last, the
  // streams end as the jobs one after another would leave them.
  using Key = std::tuple<Job::Kind, uint32_t, std::string>;
  std::map<Key, Job*> last;
  for (Job* job : batch) {
    job->set = 0;
    if (job->Reads()) {
      job->snapshot = snapshot;
    } else {
      last[Key(job->kind, job->pid, job->device)] = job;
    }
  }
  std::vector<Connection::Change> changes;
  std::vector<Job*> owners;
  for (Job* job : batch) {
    if (job->Reads() || last[Key(job->kind, job->pid, job->device)] != job) continue;
    // Id 0 is a stream whose owner nobody knows, not a process: it names none.
    if (job->pid == 0) continue;
    for (const Stream& stream : snapshot->streams) {
      if (stream.pid != job->pid) continue;
      if (job->kind == Job::Kind::kSet ? stream.sink != snapshot->default_index
                                       : !job->device.empty() && snapshot->SinkName(stream.sink) != job->device)
        continue;
      Connection::Change change{stream.index, job->kind == Job::Kind::kMute, stream.volume, job->muted};
      if (job->kind == Job::Kind::kSet) {
        pa_cvolume_set(&change.volume, stream.channels, job->volume);
      } else if (job->kind == Job::Kind::kLevel) {
        // The loudest channel becomes the level; the others keep their ratio.
        if (pa_cvolume_valid(&change.volume)) {
          pa_cvolume_scale(&change.volume, job->volume);
        } else {
          pa_cvolume_set(&change.volume, stream.channels, job->volume);
        }
      }
      // A stream without channels has no level to set.
      if (!change.is_mute && !pa_cvolume_valid(&change.volume)) continue;
      changes.push_back(change);
      owners.push_back(job);
    }
  }
  if (!connection.Apply(&changes, deadline, error)) return false;
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].set) ++owners[i]->set;
    if (changes[i].error != PA_OK) owners[i]->error = changes[i].error;
  }
  for (Job* job : batch) {
    if (job->Reads()) continue;
    const Job* decider = last[Key(job->kind, job->pid, job->device)];
    job->set = decider->set;
    job->error = decider->error;
  }
  return true;
}

void ConnectionThread::BackOff(Link& link) {
  link.connection.Drop();
  link.backoff = link.backoff == Clock::duration::zero() ? Clock::duration(kFirstBackoff)
                                                         : std::min<Clock::duration>(link.backoff * 2, kLastBackoff);
  link.connect_after = Clock::now() + link.backoff;
}

void ConnectionThread::TimedOut(Link& link) {
  BackOff(link);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = queue_.begin(); it != queue_.end();) {
    Job* job = *it;
    if (job->server != link.server) {
      ++it;
      continue;
    }
    it = queue_.erase(it);
    job->error = PA_ERR_TIMEOUT;
    Finish(job);
  }
}

void ConnectionThread::ReportLost(Link& link, int error) {
  if (!link.healthy) return;
  link.healthy = false;
  Notify(link.server, error);
}

void ConnectionThread::Changed(void* data) {
  auto* link = static_cast<Link*>(data);
  link->owner->Notify(link->server, PA_OK);
}

void ConnectionThread::Notify(const std::string& server, int error, bool only_new) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::shared_ptr<Watcher>& watcher : watchers_) {
    if (watcher->server != server || (only_new && watcher->greeted)) continue;
    watcher->greeted = true;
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
