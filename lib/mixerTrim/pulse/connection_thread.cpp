// The Linux module's connection thread: its start and stop, the job queue,
// a connection per sound server with its idle close, and the watchers'
// subscriptions and retries.
#include "connection_thread.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace mixer_trim {

namespace {

// How long a connection stays open after its last call while nobody watches.
constexpr std::chrono::milliseconds kIdleClose{5000};
// While somebody watches and the server is away, how long one attempt to
// reach it may take (how often is RetryWatchLater's).
constexpr std::chrono::milliseconds kWatchConnectTimeout{1000};
// The first wait before connecting to a server that left an operation
// unanswered, doubled while it stays so, up to the last.
constexpr std::chrono::milliseconds kFirstBackoff{250};
constexpr std::chrono::milliseconds kLastBackoff{4000};
// While somebody watches, how often a quiet server is asked whether it lives.
constexpr std::chrono::milliseconds kProbeEvery{500};
// A batch that has waited this long on its server lets batches for other
// servers run meanwhile.
constexpr std::chrono::milliseconds kServeOthersAfter{20};
// While another program keeps moving a held level, it is put back no more
// often than this, and the last word is the hold's.
constexpr std::chrono::milliseconds kRestoreEvery{50};

// The shorter of two waits in libpulse's microseconds, -1 being for ever.
int Sooner(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

}  // namespace

// The jobs of one batch while it runs, and the waiter of its server's
// answers: a job whose deadline passes is answered alone, at once, and the
// batch goes on without it.
class ConnectionThread::Batch final : public Waiter {
 public:
  struct Entry {
    Job* job;
    // Not yet handed back.
    bool live = true;
    // The changes it made, by their place in the round sent.
    std::vector<size_t> touched;
  };

  Batch(ConnectionThread* thread, const std::vector<Job*>& jobs, const std::set<std::string>& busy, Batch* parent)
      : thread_(thread), busy_(busy), parent_(parent), started_(Clock::now()) {
    for (Job* job : jobs) entries.push_back(Entry{job, true, {}});
  }

  bool StillWaiting(Clock::time_point now, Clock::time_point* wake) override {
    Clock::time_point earliest = Clock::time_point::max();
    {
      std::lock_guard<std::mutex> lock(thread_->mutex_);
      // A call made while this batch waits wakes the loop again.
      thread_->wakeup_pending_ = false;
      for (Entry& entry : entries) {
        if (!entry.live) continue;
        if (now >= entry.job->deadline) {
          entry.job->error = PA_ERR_TIMEOUT;
          entry.live = false;
          thread_->Finish(entry.job);
          continue;
        }
        earliest = std::min(earliest, entry.job->deadline);
      }
      if (earliest == Clock::time_point::max()) return false;
      // Run inside another batch's wait, it gives way once that one's answer
      // came: its jobs go back to the front of the queue, in order.
      if (parent_ != nullptr && parent_->connection != nullptr && parent_->connection->Answered()) {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
          if (!it->live) continue;
          it->live = false;
          thread_->queue_.push_front(it->job);
        }
        return false;
      }
    }
    *wake = std::min(*wake, earliest);
    if (now - started_ < kServeOthersAfter) {
      *wake = std::min(*wake, started_ + kServeOthersAfter);
    } else {
      thread_->ServeOthers(busy_, this);
    }
    return true;
  }

  // Every job not yet handed back fails with `error`.
  void Fail(int error) {
    for (Entry& entry : entries) {
      if (entry.live) entry.job->error = error;
    }
  }

  // Hands back every job not yet handed back.
  void FinishAll() {
    std::lock_guard<std::mutex> lock(thread_->mutex_);
    for (Entry& entry : entries) {
      if (!entry.live) continue;
      entry.live = false;
      thread_->Finish(entry.job);
    }
  }

  std::vector<Entry> entries;
  // The connection its answers come on, once it has one.
  Connection* connection = nullptr;

 private:
  ConnectionThread* const thread_;
  const std::set<std::string>& busy_;
  Batch* const parent_;
  const Clock::time_point started_;
};

ConnectionThread& ConnectionThread::Get() {
  static ConnectionThread* thread = new ConnectionThread();
  return *thread;
}

void ConnectionThread::StopLocked(std::unique_lock<std::mutex>& lock) {
  if (!running_) return;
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

bool ConnectionThread::Watch(const std::shared_ptr<Watcher>& watcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!StartLocked()) return false;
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

bool ConnectionThread::StartLocked() {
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
  uint64_t seen = watchers_changed_ - 1;
  while (!stopping_) {
    if (seen != watchers_changed_) {
      watched_.clear();
      readers_.clear();
      holders_.clear();
      probed_.clear();
      for (const std::shared_ptr<Watcher>& watcher : watchers_) {
        watched_.insert(watcher->server);
        if (!watcher->holds && !watcher->quiet) probed_.insert(watcher->server);
        if (watcher->peaks) readers_[watcher->server].push_back(watcher);
        if (watcher->holds) holders_[watcher->server].push_back(watcher);
      }
      seen = watchers_changed_;
      readers_made_ = seen;
    }
    if (!queue_.empty()) {
      const std::string server = queue_.front()->server;
      const std::vector<Job*> batch = TakeBatchLocked(server);
      lock.unlock();
      RunBatch(batch, {server}, nullptr);
      // Between jobs the watched connections are looked at too, so that a
      // lost server is heard of however busy the queue is.
      TendLinks();
      lock.lock();
      continue;
    }
    lock.unlock();
    const int timeout = TendLinks();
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

int ConnectionThread::TendLinks() {
  const auto now = Clock::now();
  int wait = -1;
  for (auto it = links_.begin(); it != links_.end();) {
    Link& link = *it->second;
    Connection& connection = link.connection;
    const bool is_watched = watched_.count(link.server) > 0;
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
    // Nobody meters a server nobody watches.
    connection.meters().Clear();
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
  for (const std::string& server : watched_) {
    Link& link = LinkFor(server);
    Connection& connection = link.connection;
    // A server that stops answering is heard of, with nobody calling.
    if (connection.open() && connection.Frozen(now)) TimedOut(link);
    if (!connection.open()) {
      const auto next = std::max(link.next_watch_try, link.connect_after);
      if (now < next) {
        wait = Sooner(wait, Micros(next - now));
        continue;
      }
      int error = PA_OK;
      if (!connection.Connect(server, kWatchConnectTimeout, nullptr, &error)) {
        if (error == PA_ERR_TIMEOUT) BackOff(link);
        ReportLost(link, error);
        wait = Sooner(wait, Micros(RetryWatchLater(link)));
        continue;
      }
      link.backoff = Clock::duration::zero();
    }
    if (!connection.subscribed()) {
      if (!connection.Subscribe(&ConnectionThread::Changed, &link)) {
        ReportLost(link, PA_ERR_INTERNAL);
        wait = Sooner(wait, Micros(RetryWatchLater(link)));
        continue;
      }
      link.watch_backoff = Clock::duration::zero();
      // Whatever happened while nobody was subscribed is news, and the
      // meters went with the connection before.
      link.healthy = true;
      link.meters_stale = true;
      link.holds_stale = true;
      Notify(server, PA_OK);
    } else {
      // A watcher that joins a subscribed connection hears once that it
      // watches.
      Notify(server, PA_OK, true);
    }
    if (probed_.count(server) > 0) {
      connection.Probe(now, kProbeEvery);
      wait = Sooner(wait, Micros(kProbeEvery));
    }
    wait = Sooner(wait, TendMeters(link, now));
    wait = Sooner(wait, TendHolds(link, now));
  }
  return wait;
}

void ConnectionThread::LookFailed(Link& link, int error) {
  if (error == PA_ERR_TIMEOUT) {
    TimedOut(link);
  } else if (!link.connection.Usable()) {
    link.connection.Drop();
    ReportLost(link, PA_ERR_CONNECTIONTERMINATED);
  }
}

int ConnectionThread::TendHolds(Link& link, Clock::time_point now) {
  const auto found = holders_.find(link.server);
  if (found == holders_.end()) return -1;
  Connection& connection = link.connection;
  const bool stale = link.holds_stale;
  link.holds_stale = false;
  int wait = -1;
  for (const std::shared_ptr<Watcher>& holder : found->second) {
    Watcher& hold = *holder;
    if (stale) hold.hold_due = true;
    if (!hold.hold_due || !connection.open()) continue;
    if (hold.hold_set && now < hold.hold_last + kRestoreEvery) {
      wait = Sooner(wait, Micros(hold.hold_last + kRestoreEvery - now));
      continue;
    }
    hold.hold_due = false;
    Sink device;
    bool exists = false;
    int error = PA_OK;
    // A failure is looked at again with the next news, or on the next
    // connection: never at once, so that it cannot spin.
    if (!connection.ReadDevice(hold.hold_device, hold.hold_input, &device, &exists, &error)) {
      LookFailed(link, error);
      return 0;
    }
    // A device that is not there is waited for: its coming is news.
    if (!exists) continue;
    const bool has_level = pa_cvolume_valid(&device.volume) != 0;
    const double loudest = has_level ? LoudestOf(device.volume) : 0;
    // Its own set reads back at the step nearest to it.
    const bool level_off = has_level && std::abs(loudest * PA_VOLUME_NORM - hold.hold_level) > 1.0;
    const bool mute_off = hold.hold_mute >= 0 && device.muted != (hold.hold_mute == 1);
    if (!level_off && !mute_off) {
      hold.hold_set = true;
      continue;
    }
    std::vector<Connection::Change> changes;
    Connection::Change change{};
    change.stream = device.index;
    change.target = hold.hold_input ? Connection::Change::Target::kSource : Connection::Change::Target::kSink;
    change.device = hold.hold_device;
    if (level_off) {
      // The loudest channel becomes the level; the others keep their ratio.
      change.is_mute = false;
      change.volume = device.volume;
      pa_cvolume_scale(&change.volume, hold.hold_level);
      changes.push_back(change);
    }
    if (mute_off) {
      change.is_mute = true;
      change.muted = hold.hold_mute == 1;
      changes.push_back(change);
    }
    if (!connection.Apply(&changes, nullptr, &error)) {
      LookFailed(link, error);
      return 0;
    }
    hold.hold_last = Clock::now();
    const bool first = !hold.hold_set;
    hold.hold_set = true;
    // A set the server refused put nothing back.
    const bool refused =
        std::any_of(changes.begin(), changes.end(), [](const Connection::Change& done) { return done.error != PA_OK; });
    if (first || refused) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (hold.closed) continue;
    auto* event = new Event{holder, PA_OK, Reading()};
    event->from_level = loudest;
    event->from_muted = device.muted;
    if (napi_call_threadsafe_function(hold.notify, event, napi_tsfn_nonblocking) != napi_ok) delete event;
  }
  return wait;
}

namespace {

// How many peaks a second a meter gives: two for each reading of the most
// frequent reader, so that a reading rarely finds none, and no more than a
// hundred and twenty-five.
uint32_t RateFor(Clock::duration interval) {
  const auto ms = std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
  return static_cast<uint32_t>(std::min<long long>(125, std::max<long long>(4, (2000 + ms - 1) / ms)));
}

}  // namespace

int ConnectionThread::TendMeters(Link& link, Clock::time_point now) {
  Connection& connection = link.connection;
  const auto found = readers_.find(link.server);
  if (found == readers_.end()) {
    connection.meters().Clear();
    return -1;
  }
  const std::vector<std::shared_ptr<Watcher>>& readers = found->second;
  if (link.meters_stale || link.meters_seen != readers_made_) {
    link.meters_stale = false;
    link.meters_seen = readers_made_;
    Snapshot look;
    int error = PA_OK;
    if (!connection.Look(nullptr, &look, &error)) {
      LookFailed(link, error);
      return 0;
    }
    std::vector<MeterWants> wants;
    Clock::duration shortest = Clock::duration::max();
    for (const std::shared_ptr<Watcher>& reader : readers) {
      wants.push_back(reader->wants);
      shortest = std::min(shortest, reader->interval);
    }
    connection.SyncMeters(look, wants, RateFor(shortest));
  }
  int wait = -1;
  for (size_t i = 0; i < readers.size(); ++i) {
    Watcher& reader = *readers[i];
    if (reader.next_reading == Clock::time_point{}) reader.next_reading = now + reader.interval;
    if (now >= reader.next_reading) {
      reader.next_reading += reader.interval;
      if (reader.next_reading <= now) reader.next_reading = now + reader.interval;
      std::lock_guard<std::mutex> lock(mutex_);
      // One reading at a time waits for the script: while it waits, the
      // peaks go on adding up for the next.
      if (!reader.closed && !reader.change_queued) {
        auto* event = new Event{readers[i], PA_OK, Reading()};
        connection.meters().Read(i, reader.wants, &event->reading);
        reader.change_queued = true;
        if (napi_call_threadsafe_function(reader.notify, event, napi_tsfn_nonblocking) != napi_ok) {
          reader.change_queued = false;
          delete event;
        }
      }
    }
    wait = Sooner(wait, Micros(reader.next_reading - now));
  }
  return wait;
}

std::vector<Job*> ConnectionThread::TakeBatchLocked(const std::string& server) {
  std::vector<Job*> batch;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if ((*it)->server != server) {
      ++it;
      continue;
    }
    batch.push_back(*it);
    it = queue_.erase(it);
  }
  return batch;
}

void ConnectionThread::ServeOthers(const std::set<std::string>& busy, Batch* parent) {
  std::vector<Job*> jobs;
  std::string server;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    for (Job* job : queue_) {
      if (busy.count(job->server) == 0) {
        server = job->server;
        jobs = TakeBatchLocked(server);
        break;
      }
    }
  }
  if (jobs.empty()) return;
  std::set<std::string> below = busy;
  below.insert(server);
  RunBatch(jobs, below, parent);
}

void ConnectionThread::RunBatch(const std::vector<Job*>& jobs, const std::set<std::string>& busy, Batch* parent) {
  Batch batch(this, jobs, busy, parent);
  const std::string server = jobs.front()->server;
  // A job that waited out its deadline in the queue fails alone: the server
  // was not asked.
  Clock::time_point wake = Clock::time_point::max();
  if (!batch.StillWaiting(Clock::now(), &wake)) return batch.FinishAll();
  // Calls alone hold one connection, to the server they last went to; a
  // watched one stays whatever the calls do, and so do those that batches
  // below this one wait on.
  for (auto& entry : links_) {
    if (entry.first != server && watched_.count(entry.first) == 0 && busy.count(entry.first) == 0)
      entry.second->connection.Drop();
  }
  Link& link = LinkFor(server);
  Connection& connection = link.connection;
  if (connection.open() && !connection.Usable()) {
    connection.Drop();
    ReportLost(link, PA_ERR_CONNECTIONTERMINATED);
  }
  if (connection.open() && connection.Frozen(Clock::now())) TimedOut(link);
  const bool fresh = !connection.open();
  int error = PA_OK;
  const auto done = [&](int failure) {
    if (failure != kNobodyWaits) batch.Fail(failure);
    batch.FinishAll();
  };
  if (fresh) {
    // Not before the backoff of a server that left an operation unanswered;
    // each call waits for it within its own deadline.
    for (auto now = Clock::now(); now < link.connect_after; now = Clock::now()) {
      if (stopping_) return done(PA_ERR_KILLED);
      wake = link.connect_after;
      if (!batch.StillWaiting(now, &wake)) return done(kNobodyWaits);
      connection.Wait(wake);
    }
    if (!connection.Connect(server, kServerTimeout, &batch, &error)) {
      if (error == PA_ERR_TIMEOUT) TimedOut(link);
      return done(error);
    }
    link.backoff = Clock::duration::zero();
  }
  batch.connection = &connection;
  bool ok = Work(connection, batch, &error);
  if (!ok && !fresh && error == PA_ERR_CONNECTIONTERMINATED) {
    // The held connection went away (a restarted server): once more, on a
    // new one.
    connection.Drop();
    ReportLost(link, PA_ERR_CONNECTIONTERMINATED);
    error = PA_OK;
    ok = connection.Connect(server, kServerTimeout, &batch, &error) && Work(connection, batch, &error);
  }
  batch.connection = nullptr;
  link.last_used = Clock::now();
  if (ok) return batch.FinishAll();
  if (error == PA_ERR_TIMEOUT) {
    TimedOut(link);
  } else if (error != kNobodyWaits && !connection.Usable()) {
    // A failure that left the connection working keeps it.
    connection.Drop();
  }
  done(error);
}

// A device's level or mute, applied to the model as the server would apply
// it (the loudest channel becomes the level, the others keep their ratio);
// only each device's last level and last mute are sent.
using DeviceSlots = std::map<std::tuple<bool, std::string, bool>, size_t>;

static void ChangeDevice(Job* job, std::shared_ptr<Snapshot>* model, bool* shared,
                         std::vector<Connection::Change>* changes, DeviceSlots* slots, std::vector<size_t>* touched) {
  std::vector<Sink>& devices = job->input ? (*model)->sources : (*model)->sinks;
  size_t found = devices.size();
  // An empty name names no device.
  for (size_t i = 0; i < devices.size() && !job->device.empty(); ++i)
    if (devices[i].name == job->device) found = i;
  if (found == devices.size()) return;
  const bool is_mute = job->kind == Job::Kind::kDeviceMute;
  pa_cvolume volume = devices[found].volume;
  if (!is_mute) {
    if (!pa_cvolume_valid(&volume)) return;
    pa_cvolume_scale(&volume, job->volume);
  }
  if (*shared) {
    *model = std::make_shared<Snapshot>(**model);
    *shared = false;
  }
  Sink& modelled = (job->input ? (*model)->sources : (*model)->sinks)[found];
  if (is_mute)
    modelled.muted = job->muted;
  else
    modelled.volume = volume;
  const auto key = std::make_tuple(job->input, job->device, is_mute);
  auto slot = slots->find(key);
  if (slot == slots->end()) {
    Connection::Change change;
    change.stream = modelled.index;
    change.is_mute = is_mute;
    change.target = job->input ? Connection::Change::Target::kSource : Connection::Change::Target::kSink;
    change.device = job->device;
    slot = slots->emplace(key, changes->size()).first;
    changes->push_back(change);
  }
  Connection::Change& change = (*changes)[slot->second];
  change.volume = volume;
  change.muted = job->muted;
  touched->push_back(slot->second);
}

// The index of the sink (with `input`, the source) of that name in the
// model; a sink's monitor can be recorded from too. PA_INVALID_INDEX where
// there is none.
static uint32_t DeviceIndex(const Snapshot& model, const std::string& name, bool input) {
  for (const Sink& device : input ? model.sources : model.sinks)
    if (device.name == name) return device.index;
  if (input)
    for (const Sink& sink : model.sinks)
      if (!sink.monitor.empty() && sink.monitor == name) return sink.monitor_index;
  return PA_INVALID_INDEX;
}

// The default sink or source made the device of that name (a sink's monitor
// may be the default source), in the model as the server would; a device
// the model does not have is not sent.
static void SetDefault(Job* job, std::shared_ptr<Snapshot>* model, bool* shared,
                       std::vector<Connection::Change>* changes, std::vector<size_t>* touched) {
  const uint32_t index = job->device.empty() ? PA_INVALID_INDEX : DeviceIndex(**model, job->device, job->input);
  if (index == PA_INVALID_INDEX) return;
  if (*shared) {
    *model = std::make_shared<Snapshot>(**model);
    *shared = false;
  }
  if (job->input) {
    (*model)->default_source = job->device;
  } else {
    (*model)->default_sink = job->device;
    (*model)->default_index = index;
  }
  Connection::Change change;
  change.target = job->input ? Connection::Change::Target::kDefaultSource : Connection::Change::Target::kDefaultSink;
  change.device = job->device;
  touched->push_back(changes->size());
  changes->push_back(change);
}

bool ConnectionThread::Work(Connection& connection, Batch& batch, int* error) {
  auto look = std::make_shared<Snapshot>();
  if (!connection.Look(&batch, look.get(), error)) return false;
  // The jobs, in the order they were made, applied to a model of what the
  // look showed: a listing sees the changes made before it, and a level
  // scales the channels as the changes before it left them. Each stream's
  // last level and last mute are what is sent, so the streams end as the
  // jobs one after another would leave them, in one round.
  std::shared_ptr<Snapshot> model = look;
  bool shared = false;
  std::vector<Connection::Change> changes;
  std::vector<std::ptrdiff_t> level_change(model->streams.size(), -1), mute_change(model->streams.size(), -1);
  std::vector<std::ptrdiff_t> recording_level_change(model->recordings.size(), -1),
      recording_mute_change(model->recordings.size(), -1);
  // Each stream's last move is sent, as its last level is.
  std::vector<std::ptrdiff_t> stream_moves(model->streams.size(), -1), recording_moves(model->recordings.size(), -1);
  // A device's slots in `changes`, by (input, name, is_mute).
  DeviceSlots device_slots;
  for (Batch::Entry& entry : batch.entries) {
    // Gone during the look: it changes nothing.
    if (!entry.live) continue;
    Job* job = entry.job;
    job->set = 0;
    entry.touched.clear();
    if (job->Reads()) {
      job->snapshot = model;
      shared = true;
      continue;
    }
    if (job->ChangesDevice()) {
      ChangeDevice(job, &model, &shared, &changes, &device_slots, &entry.touched);
      continue;
    }
    if (job->kind == Job::Kind::kDefault) {
      SetDefault(job, &model, &shared, &changes, &entry.touched);
      continue;
    }
    // Id 0 is a stream whose owner nobody knows, not a process: it names none.
    if (job->pid == 0) continue;
    const bool input = job->input && job->kind != Job::Kind::kSet;
    auto list = [&]() -> std::vector<Stream>& { return input ? model->recordings : model->streams; };
    auto device_of = [&](const Stream& stream) {
      return input ? model->SourceName(stream.sink) : model->SinkName(stream.sink);
    };
    // A listing made before keeps what it saw.
    auto own = [&] {
      if (!shared) return;
      model = std::make_shared<Snapshot>(*model);
      shared = false;
    };
    if (job->kind == Job::Kind::kMove) {
      const uint32_t to = job->device.empty() ? PA_INVALID_INDEX : DeviceIndex(*model, job->device, input);
      if (to == PA_INVALID_INDEX) continue;
      std::vector<std::ptrdiff_t>& moves = input ? recording_moves : stream_moves;
      for (size_t i = 0; i < list().size(); ++i) {
        if (list()[i].pid != job->pid) continue;
        // One already there is where it was asked to be.
        if (list()[i].sink == to && moves[i] < 0) {
          ++job->set;
          continue;
        }
        own();
        list()[i].sink = to;
        std::ptrdiff_t& slot = moves[i];
        if (slot < 0) {
          slot = static_cast<std::ptrdiff_t>(changes.size());
          Connection::Change change;
          change.stream = list()[i].index;
          change.target = input ? Connection::Change::Target::kMoveRecording : Connection::Change::Target::kMoveStream;
          changes.push_back(change);
        }
        changes[slot].to = to;
        entry.touched.push_back(static_cast<size_t>(slot));
      }
      continue;
    }
    const bool is_mute = job->kind == Job::Kind::kMute;
    std::vector<std::ptrdiff_t>& level_slots = input ? recording_level_change : level_change;
    std::vector<std::ptrdiff_t>& mute_slots = input ? recording_mute_change : mute_change;
    for (size_t i = 0; i < list().size(); ++i) {
      const Stream& stream = list()[i];
      if (stream.pid != job->pid) continue;
      if (job->stream != PA_INVALID_INDEX && stream.index != job->stream) continue;
      if (job->kind == Job::Kind::kSet ? stream.sink != model->default_index
                                       : !job->device.empty() && device_of(stream) != job->device)
        continue;
      pa_cvolume volume = stream.volume;
      if (job->kind == Job::Kind::kSet) {
        pa_cvolume_set(&volume, stream.channels, job->volume);
      } else if (job->kind == Job::Kind::kLevel) {
        // The loudest channel becomes the level; the others keep their ratio.
        if (pa_cvolume_valid(&volume)) {
          pa_cvolume_scale(&volume, job->volume);
        } else {
          pa_cvolume_set(&volume, stream.channels, job->volume);
        }
      }
      // A stream without channels has no level to set.
      if (!is_mute && !pa_cvolume_valid(&volume)) continue;
      own();
      Stream& modelled = list()[i];
      if (is_mute) {
        modelled.muted = job->muted;
      } else {
        modelled.volume = volume;
        modelled.level = LevelOf(volume);
      }
      std::ptrdiff_t& slot = is_mute ? mute_slots[i] : level_slots[i];
      if (slot < 0) {
        slot = static_cast<std::ptrdiff_t>(changes.size());
        Connection::Change change;
        change.stream = modelled.index;
        change.is_mute = is_mute;
        change.target = input ? Connection::Change::Target::kRecording : Connection::Change::Target::kStream;
        changes.push_back(change);
      }
      changes[slot].volume = volume;
      changes[slot].muted = job->muted;
      entry.touched.push_back(static_cast<size_t>(slot));
    }
  }
  if (!connection.Apply(&changes, &batch, error)) return false;
  // Each job answers with the streams whose last change went through; a
  // refusal fails every job that changed that stream.
  for (Batch::Entry& entry : batch.entries) {
    if (!entry.live) continue;
    for (size_t slot : entry.touched) {
      if (changes[slot].set) ++entry.job->set;
      if (changes[slot].error != PA_OK) entry.job->error = changes[slot].error;
    }
  }
  return true;
}

void ConnectionThread::BackOff(Link& link) {
  link.connection.Drop();
  link.backoff = link.backoff == Clock::duration::zero() ? Clock::duration(kFirstBackoff)
                                                         : std::min<Clock::duration>(link.backoff * 2, kLastBackoff);
  link.connect_after = Clock::now() + link.backoff;
}

Clock::duration ConnectionThread::RetryWatchLater(Link& link) {
  link.watch_backoff = link.watch_backoff == Clock::duration::zero()
                           ? Clock::duration(kFirstBackoff)
                           : std::min<Clock::duration>(link.watch_backoff * 2, kLastBackoff);
  link.next_watch_try = Clock::now() + link.watch_backoff;
  return link.watch_backoff;
}

void ConnectionThread::TimedOut(Link& link) {
  BackOff(link);
  ReportLost(link, PA_ERR_TIMEOUT);
}

void ConnectionThread::ReportLost(Link& link, int error) {
  if (!link.healthy) return;
  link.healthy = false;
  Notify(link.server, error);
}

void ConnectionThread::Changed(void* data, pa_subscription_event_type_t event) {
  auto* link = static_cast<Link*>(data);
  // What a meter follows: a stream, sink or source that comes, goes or moves.
  switch (event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      link->meters_stale = true;
      break;
    case PA_SUBSCRIPTION_EVENT_SINK:
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      if ((event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE) link->meters_stale = true;
      link->holds_stale = true;
      break;
    default:
      break;
  }
  link->owner->Notify(link->server, PA_OK);
}

void ConnectionThread::Notify(const std::string& server, int error, bool only_new) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::shared_ptr<Watcher>& watcher : watchers_) {
    if (watcher->server != server || (only_new && watcher->greeted)) continue;
    // A peak watcher and a hold hear of failures; their readings and
    // restores are their changes.
    if ((watcher->peaks || watcher->holds) && error == PA_OK) continue;
    watcher->greeted = true;
    if (error == PA_OK) {
      if (watcher->change_queued) continue;
      watcher->change_queued = true;
    }
    auto* event = new Event{watcher, error, Reading()};
    if (napi_call_threadsafe_function(watcher->notify, event, napi_tsfn_nonblocking) != napi_ok) {
      if (error == PA_OK) watcher->change_queued = false;
      delete event;
    }
  }
}

}  // namespace mixer_trim
