// The macOS engine's one thread, shared by every script thread of the
// process: it makes every Core Audio call. While anybody watches it holds
// property listeners, which only record what changed and wake it: they never
// block and never read a property. It ends after an idle while and starts
// again on the next job, and is stopped and joined when the last
// environment ends.
#pragma once

#include <node_api.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../common/environment.h"
#include "../common/jobs.h"
#include "../common/calls.h"
#include "../common/thread_life.h"
#include "system.h"

namespace mixer_trim {
namespace mac {

using Clock = std::chrono::steady_clock;
using common::EnvState;

struct Job : common::Call<Job> {
  enum class Kind { kDevices, kProcesses, kDeviceChange, kDefault } kind;
  DeviceChange change{};

  // Output.
  std::vector<DeviceEntry> devices;
  std::vector<ProcessEntry> processes;
  bool supported = true;
  uint32_t count = 0;
  OSStatus status = kAudioHardwareNoError;
};

// One watcher: nothing of this engine's own.
using Watcher = common::WatcherBase;

// What a watcher's listener is told: a change, or a failure.
using Event = common::StatusEvent<Watcher, OSStatus, kAudioHardwareNoError>;

class AudioThread final : public common::ThreadWorker<Job, Watcher> {
 public:
  static AudioThread& Get();

 private:
  AudioThread();
  bool CanStart() const override { return wake_[0] >= 0; }
  void WakeLocked() override { Wake(); }
  void Main(std::thread previous) override;
  void PinModule() override;
  // Without blocking: a byte down the thread's own pipe.
  void Wake();
  void WaitForWake(int milliseconds);
  // Called by Core Audio on its own thread.
  static OSStatus Heard(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses, void* data);
  void NotifyLocked(OSStatus status);
  // The listeners follow the watchers; on the engine's thread.
  void Listen();
  void StopListening();

  int wake_[2] = {-1, -1};
  // Set by the listeners: something changed, objects or controls came or
  // went, and the audio service restarted.
  std::atomic<bool> heard_{false};
  std::atomic<bool> devices_moved_{false};
  std::atomic<bool> restarted_{false};
  struct Registered {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
  };
  std::vector<Registered> registered_;
  bool listening_ = false;
};

}  // namespace mac
}  // namespace mixer_trim
