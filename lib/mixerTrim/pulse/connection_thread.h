// The Linux module's one thread that talks to sound servers, shared by every
// script thread (main thread and workers) of the process. Only it touches
// libpulse; the others hand it jobs and watchers. It holds a connection to
// each watched sound server and one to the server that calls went to last,
// each closed after kIdleClose without calls while nobody watches that
// server, and is stopped and joined when the last environment ends.
#pragma once

#include <pthread.h>
#include "libpulse.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "connection.h"
#include "jobs.h"

namespace mixer_trim {

// The environments, the lock, the queue and the watchers are the skeleton's
// (common::Worker); the last environment to go stops the thread and closes
// the connections.
class ConnectionThread final : public common::Worker<Job, Watcher> {
 public:
  // The process's one; never destroyed: the last environment stops the
  // thread, and a static destructor would run after the runtime is gone.
  static ConnectionThread& Get();

  // A watcher's server gets a connection of its own while it is watched.
  bool Watch(const std::shared_ptr<Watcher>& watcher) override;
  void Unwatch(const std::shared_ptr<Watcher>& watcher) override;

 private:
  // One sound server's connection and what the thread keeps about it; the
  // connection thread's own.
  struct Link {
    Link(ConnectionThread* owner, pa_mainloop* loop, const std::atomic<bool>& stopping, std::string server)
        : owner(owner), connection(loop, stopping), server(std::move(server)) {}
    ConnectionThread* const owner;
    Connection connection;
    const std::string server;
    Clock::time_point last_used;
    // Its watchers have heard of no loss since it last answered.
    bool healthy = true;
    // While its watch cannot connect or subscribe (a server that refuses,
    // or is not there): when to try again, and how long it waited last,
    // growing from kFirstBackoff to kLastBackoff.
    Clock::time_point next_watch_try;
    Clock::duration watch_backoff{};
    // After the server left an operation unanswered, connects wait this long
    // first, so that a frozen server's listen queue is not filled; it grows
    // while the server stays frozen.
    Clock::duration backoff{};
    Clock::time_point connect_after;
    // Its meters must be made again from a new look: the server announced a
    // stream, sink or source that came, went or changed, or the peak
    // watchers changed (meters_seen is the count it last saw).
    bool meters_stale = true;
    uint64_t meters_seen = 0;
    // Its holds' devices must be looked at: a sink or source changed.
    bool holds_stale = true;
  };

  class Batch;

  ConnectionThread() = default;

  bool StartLocked() override;
  static void* Main(void* self);
  // One wake-up at a time, so that libpulse's wake-up pipe never fills
  // however many calls come.
  void WakeLocked() override;
  void StopLocked(std::unique_lock<std::mutex>& lock) override;

  // On the connection thread.
  void Loop();
  // Between jobs and while idle: closes idle connections and keeps one open
  // and subscribed for each watched server. Answers how long the loop may
  // wait, in microseconds, or -1 for ever.
  int TendLinks();
  Link& LinkFor(const std::string& server);
  // With the lock held: every job queued for `server`, in order.
  std::vector<Job*> TakeBatchLocked(const std::string& server);
  // Runs a batch for one server and hands back every answer. `busy` are the
  // servers whose batches wait below this one (this one's included), and
  // `parent` the batch it runs inside, if any.
  void RunBatch(const std::vector<Job*>& jobs, const std::set<std::string>& busy, Batch* parent);
  // While a batch waits on a slow server: one batch for a server not in
  // `busy`, if any is queued.
  void ServeOthers(const std::set<std::string>& busy, Batch* parent);
  // One look, then the batch's jobs applied in order to what it showed, and
  // the resulting changes sent in one round; false when the connection
  // failed, with `error`.
  bool Work(Connection& connection, Batch& batch, int* error);
  // The connection goes, and the next connect waits a growing while.
  void BackOff(Link& link);
  // A watch that could not connect or subscribe tries again later, less often
  // while it keeps failing; answers how long it waits.
  Clock::duration RetryWatchLater(Link& link);
  // The server answered nothing for kServerTimeout: the connection goes,
  // connects back off, and its watchers hear of a timeout.
  void TimedOut(Link& link);
  // The watchers of the link's server hear of a lost server once, until it
  // answers again.
  void ReportLost(Link& link, int error);
  // The meters of a watched server: opened, closed and made again as its
  // peak watchers and its streams come and go, and each peak watcher's
  // reading sent when it is due. Answers how long the loop may wait, as
  // TendLinks does.
  int TendMeters(Link& link, Clock::time_point now);
  // The holds of a watched server: each device looked at when the server
  // announced a change of a sink or source, and set back where it moved,
  // no more often than each kRestoreEvery. Answers how long the loop may wait.
  int TendHolds(Link& link, Clock::time_point now);
  // A failure of a look made between jobs: the connection goes where it
  // failed or timed out, and its watchers hear of it.
  void LookFailed(Link& link, int error);
  static void Changed(void* link, pa_subscription_event_type_t event);
  // Tells the watchers of `server` of a change (PA_OK) or a failure; with
  // `only_new`, only those that have heard nothing yet.
  void Notify(const std::string& server, int error, bool only_new = false);
  // Under the lock: the thread's start.
  pthread_t thread_{};
  bool running_ = false;
  pa_mainloop* loop_ = nullptr;
  bool wakeup_pending_ = false;
  // Read by the connection thread inside its waits too, without the lock.
  std::atomic<bool> stopping_{false};
  // Counts each watcher added or taken out, so that the loop sees a change
  // that leaves the same servers watched.
  uint64_t watchers_changed_ = 0;

  // The connection thread's own.
  std::map<std::string, std::unique_ptr<Link>> links_;
  // The watched servers, as the loop last made them, and each one's peak
  // watchers, with the count of watchers changed that made them.
  std::set<std::string> watched_;
  std::map<std::string, std::vector<std::shared_ptr<Watcher>>> readers_;
  std::map<std::string, std::vector<std::shared_ptr<Watcher>>> holders_;
  // The servers that some watcher other than a hold watches: only they are
  // asked whether they live while they are quiet (a hold asks nothing of a
  // quiet server, and a server that dies closes its socket).
  std::set<std::string> probed_;
  uint64_t readers_made_ = 0;
};

}  // namespace mixer_trim
