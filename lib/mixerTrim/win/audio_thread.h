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
#include "../common/calls.h"
#include "../common/thread_life.h"
#include "notifications.h"
#include "system.h"

namespace mixer_trim {
namespace win {

using Clock = std::chrono::steady_clock;

using common::EnvState;

// One call, from the script thread that made it to the audio thread and back
// (common::Call).
struct Job : common::Call<Job> {
  // Input: a listing of the render endpoints and their sessions, of every
  // endpoint alone, a change of sessions, a change of an endpoint's own, or
  // a reading of the peak meters that `peaks` names (the sum of 1, the
  // sessions; 2, the render endpoints; 4, the capture ones).
  // kApps: kList with the capture endpoints' sessions too.
  enum class Kind { kList, kApps, kDevices, kChange, kDeviceChange, kPeaks } kind;
  Change change{};
  DeviceChange device_change{};
  int peaks = 0;

  // Output.
  std::vector<EndpointEntry> endpoints;
  PeakReading reading;
  uint32_t count = 0;
  HRESULT status = S_OK;
};

// One watcher: a thread-safe function that tells its listener of a change or
// a failure; nothing of this engine's own.
using Watcher = common::WatcherBase;

// What a watcher's listener is told: a change (S_OK), or a failure; with
// `unsupported`, the system refuses notifications (Wine) and will go on
// refusing them.
using Event = common::StatusEvent<Watcher, HRESULT, S_OK>;

// The environments, the lock, the queue, the watchers and the thread's start
// and stop are the skeleton's (common::ThreadWorker).
class AudioThread final : public common::ThreadWorker<Job, Watcher> {
 public:
  // The process's one; never destroyed, as the Linux module's.
  static AudioThread& Get();

 private:
  AudioThread();
  bool CanStart() const override { return wake_ != nullptr; }
  // While anybody watches, the thread holds a subscription to the service's
  // notifications; a watcher that joins hears of a lasting failure too.
  void JoinedLocked(const std::shared_ptr<Watcher>& watcher, bool first) override;
  // The service's callbacks set the same event: none of them waits on a lock.
  void WakeLocked() override { SetEvent(wake_); }
  void Main(std::thread previous) override;
  void PinModule() override;
  // With the lock held: tells every watcher.
  void NotifyLocked(HRESULT status, bool unsupported);
  // With the lock held: tells every watcher a failure, once for as long as it lasts.
  void RefuseLocked(HRESULT status, bool unsupported);
  // The thread's wake-up, for the life of the process: a callback that
  // arrives late may still set it.
  HANDLE wake_;
  Inbox inbox_;
  // The failure last told to the watchers (S_OK: none), which a watcher that
  // joins is told too, so that a lasting one is told once to each; with
  // `unsupported_`, the system has no notifications of some kind (Wine),
  // and changes are still told.
  HRESULT refused_ = S_OK;
  bool unsupported_ = false;
};

}  // namespace win
}  // namespace mixer_trim
