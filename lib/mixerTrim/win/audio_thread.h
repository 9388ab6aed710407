// The Windows engine's one thread that talks to the audio service, shared by
// every script thread (main thread and workers) of the process. It lives in
// the multithreaded apartment; the script threads hand it jobs. It ends after
// an idle while and starts again on the next job, and is stopped and joined
// when the last environment ends.
#pragma once

#include <node_api.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../common/environment.h"
#include "../common/jobs.h"
#include "../common/worker.h"
#include "notifications.h"
#include "system.h"

namespace mixer_trim {
namespace win {

using Clock = std::chrono::steady_clock;

using common::EnvState;

// One call, from the script thread that made it to the audio thread and back
// (common::Reply).
struct Job : common::Reply {
  // Input: a listing of the endpoints and their sessions, of the endpoints
  // alone, or a change.
  enum class Kind { kList, kDevices, kChange } kind;
  Change change{};

  // Output.
  std::vector<EndpointEntry> endpoints;
  uint32_t count = 0;
  HRESULT status = S_OK;
};

// One watcher: a thread-safe function that tells its listener of a change or
// a failure.
struct Watcher : common::WatcherBase {};

// What a watcher's listener is told: a change (S_OK), or a failure; with
// `unsupported`, the system refuses notifications (Wine) and will go on
// refusing them.
struct Event {
  std::shared_ptr<Watcher> watcher;
  HRESULT status;
  bool unsupported;

  bool IsChange() const { return status == S_OK; }
};

// The environments, the lock, the queue and the watchers are the skeleton's
// (common::Worker); the last environment to go stops and joins the thread.
class AudioThread final : public common::Worker<Job, Watcher> {
 public:
  // The process's one; never destroyed, as the Linux module's.
  static AudioThread& Get();

  // While anybody watches, the thread holds a subscription to the
  // service's notifications.
  bool Watch(const std::shared_ptr<Watcher>& watcher) override;
  void Unwatch(const std::shared_ptr<Watcher>& watcher) override;

 private:
  AudioThread() = default;
  bool StartLocked() override;
  void WakeLocked() override { wake_.notify_all(); }
  void StopLocked(std::unique_lock<std::mutex>& lock) override;
  void Main();
  // From the service's threads: something changed.
  static void Heard(bool structural);
  // With the lock held: tells every watcher.
  void NotifyLocked(HRESULT status, bool unsupported);
  std::condition_variable wake_;
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  // Set by the service's callbacks: a change to tell, and one that the
  // subscription no longer matches.
  bool heard_ = false;
  bool rebuild_ = false;
  // The system refused notifications; asked again when watching starts anew.
  bool unsupported_ = false;
  // The failure last told to the watchers (S_OK: none), which a watcher that
  // joins is told too, so that a lasting one is told once to each.
  HRESULT refused_ = S_OK;
};

}  // namespace win
}  // namespace mixer_trim
