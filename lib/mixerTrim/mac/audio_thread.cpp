// The macOS engine's thread: the job queue, the property listeners that
// follow the watchers, the idle end and the stop at the last environment's
// end.
#include "audio_thread.h"

#include <CoreFoundation/CoreFoundation.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace mixer_trim {
namespace mac {
namespace {

// Runs every job on one background thread: Main takes at most one job per pass from the locked
// queue, makes its Core Audio calls with the lock released, and hands it back through Finish under
// the lock. Each pass also brings the property listeners in line with whether anyone watches, then
// sleeps on a pipe. Other threads change the shared fields first and write to the pipe second, so
// the pass that follows sees the change. The thread ends after kIdleEnd without work or when
// StopLocked asks, and StartLocked brings up the next one.
constexpr std::chrono::milliseconds kIdleEnd{5000};

AudioObjectPropertyAddress Global(AudioObjectPropertySelector selector) {
  return AudioObjectPropertyAddress{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

constexpr AudioObjectPropertySelector kProcessObjectList = 0x70727323;  // 'prs#'
constexpr AudioObjectPropertySelector kRunLoop = 0x726E6C70;            // 'rnlp'
constexpr AudioObjectPropertySelector kServiceRestarted = 0x73727374;   // 'srst'

// From 10.6 the HAL calls listeners on the process's main run loop
// (CFRunLoopGetMain()) unless the property is NULL, when it calls them on a
// thread of its own (AudioHardwareDeprecated.h). Node.js runs libuv there,
// not a run loop, and Electron's UI thread has better things to do: so
// NULL, once for the process, before the first listener.
void UseTheHalsOwnThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    const AudioObjectPropertyAddress address = Global(kRunLoop);
    CFRunLoopRef none = nullptr;
    AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof none, &none);
  });
}

}  // namespace

AudioThread& AudioThread::Get() {
  static AudioThread* thread = new AudioThread();
  return *thread;
}

// The pipe lives as long as the process: a listener that Core Audio calls
// late may still write to it.
AudioThread::AudioThread() {
  if (pipe(wake_) != 0) {
    wake_[0] = wake_[1] = -1;
    return;
  }
  for (int fd : wake_) {
    // Both ends must not block: the draining loop in WaitForWake ends only when read finds the
    // pipe empty, and Wake may run on a Core Audio thread.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// The thread is left inside a Core Audio call that never returned: the
// module stays loaded until the process ends.
void AudioThread::PinModule() {
  static const char anchor = 0;
  Dl_info info;
  if (dladdr(&anchor, &info) != 0 && info.dli_fname != nullptr)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void AudioThread::Wake() {
  const char byte = 1;
  // A full pipe is already a wake-up.
  if (wake_[1] >= 0) (void)!write(wake_[1], &byte, 1);
}

void AudioThread::WaitForWake(int milliseconds) {
  pollfd fd{wake_[0], POLLIN, 0};
  if (poll(&fd, 1, milliseconds) > 0) {
    char drain[64];
    while (read(wake_[0], drain, sizeof drain) > 0) {
    }
  }
}

OSStatus AudioThread::Heard(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses,
                            void* data) {
  auto* self = static_cast<AudioThread*>(data);
  // The addresses may name properties this listener never asked for: each
  // only raises a flag, so one too many costs a look.
  for (UInt32 i = 0; i < count; ++i) {
    const AudioObjectPropertySelector selector = addresses[i].mSelector;
    if (object == kAudioObjectSystemObject && selector == kServiceRestarted) self->restarted_ = true;
    // The objects or a device's controls came or went: the listeners follow.
    if (object == kAudioObjectSystemObject
            ? selector == kAudioHardwarePropertyDevices || selector == kProcessObjectList
            : selector == kAudioDevicePropertyDeviceHasChanged || selector == kAudioDevicePropertyStreams ||
                  selector == kAudioDevicePropertyPreferredChannelsForStereo)
      self->devices_moved_ = true;
  }
  self->heard_ = true;
  self->Wake();
  return kAudioHardwareNoError;
}

void AudioThread::NotifyLocked(OSStatus status) {
  TellWatchersLocked<Event>(status == kAudioHardwareNoError, [&](const std::shared_ptr<Watcher>& watcher) {
    return new Event{watcher, status};
  });
}

void AudioThread::Listen() {
  StopListening();
  UseTheHalsOwnThread();
  listening_ = true;
  auto add = [&](AudioObjectID object, const AudioObjectPropertyAddress& address) {
    if (AudioObjectAddPropertyListener(object, &address, &AudioThread::Heard, this) == kAudioHardwareNoError)
      registered_.push_back({object, address});
  };
  // A restart of the audio service takes every other listener with it
  // ("any state the client has, such as cached data or added listeners,
  // must be re-established").
  const AudioObjectPropertySelector system[] = {kServiceRestarted, kAudioHardwarePropertyDevices,
                                                kAudioHardwarePropertyDefaultOutputDevice,
                                                kAudioHardwarePropertyDefaultInputDevice};
  for (AudioObjectPropertySelector selector : system) add(kAudioObjectSystemObject, Global(selector));
  std::vector<AudioObjectID> ids;
  if (ReadIds(kAudioObjectSystemObject, Global(kAudioHardwarePropertyDevices), &ids) == kAudioHardwareNoError) {
    for (AudioObjectID id : ids)
      for (const AudioObjectPropertyAddress& address : DeviceProperties(id)) add(id, address);
  }
  // Whether a process plays is told by its own object, from macOS 14.
  const AudioObjectPropertyAddress processes = Global(kProcessObjectList);
  if (!AudioObjectHasProperty(kAudioObjectSystemObject, &processes)) return;
  add(kAudioObjectSystemObject, processes);
  if (ReadIds(kAudioObjectSystemObject, processes, &ids) != kAudioHardwareNoError) return;
  for (AudioObjectID id : ids)
    for (const AudioObjectPropertyAddress& address : ProcessProperties()) add(id, address);
}

void AudioThread::StopListening() {
  for (const Registered& r : registered_)
    AudioObjectRemovePropertyListener(r.object, &r.address, &AudioThread::Heard, this);
  registered_.clear();
  listening_ = false;
}

void AudioThread::Main(std::thread previous) {
  if (previous.joinable()) previous.join();
  Clock::time_point idle_since = Clock::now();
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) break;
    auto [job, tell, watched] = BeginTurnLocked();
    if (!watched && job == nullptr && Clock::now() - idle_since >= kIdleEnd && !listening_) {
      running_ = false;
      return;
    }
    lock.unlock();

    if (watched && !listening_) {
      Listen();
    } else if (!watched && listening_) {
      StopListening();
    }
    if (heard_.exchange(false) && watched) {
      tell = true;
      // After a restart every object is new, and nothing of ours is left
      // but the restart's own listener; an object or a control that came
      // or went has its listeners follow.
      const bool restarted = restarted_.exchange(false);
      if (devices_moved_.exchange(false) || restarted) Listen();
    }
    if (job != nullptr) {
      switch (job->kind) {
        case Job::Kind::kDevices:
          job->status = ListDevices(&job->devices);
          break;
        case Job::Kind::kProcesses:
          job->status = ListProcesses(&job->supported, &job->processes);
          break;
        case Job::Kind::kDeviceChange:
          job->status = ApplyDeviceChange(job->change, &job->count);
          break;
        case Job::Kind::kDefault:
          job->status = SetDefaultDevice(job->change.uid, job->change.input, &job->count);
          break;
      }
    }
    lock.lock();
    if (job != nullptr) {
      Finish(job);
      idle_since = Clock::now();
    }
    if (tell && !watchers_.empty()) NotifyLocked(kAudioHardwareNoError);
    const bool more = !queue_.empty() || stopping_;
    lock.unlock();
    if (more || job != nullptr) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idle_since + kIdleEnd - Clock::now());
    WaitForWake(watched ? -1 : static_cast<int>(std::max<long long>(1, left.count() + 1)));
  }
  StopListening();
}

}  // namespace mac
}  // namespace mixer_trim
