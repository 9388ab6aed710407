// The macOS engine's thread: the job queue, the property listeners that
// follow the watchers, the idle end and the stop at the last environment's
// end.
#include "audio_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace mixer_trim {
namespace mac {
namespace {

constexpr std::chrono::milliseconds kIdleEnd{5000};

AudioObjectPropertyAddress Global(AudioObjectPropertySelector selector) {
  return AudioObjectPropertyAddress{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

constexpr AudioObjectPropertySelector kProcessObjectList = 0x70727323;  // 'prs#'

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
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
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

OSStatus AudioThread::Heard(AudioObjectID, UInt32 count, const AudioObjectPropertyAddress* addresses, void* data) {
  auto* self = static_cast<AudioThread*>(data);
  for (UInt32 i = 0; i < count; ++i) {
    if (addresses[i].mSelector == kAudioHardwarePropertyDevices) self->devices_moved_ = true;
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
  listening_ = true;
  auto add = [&](AudioObjectID object, const AudioObjectPropertyAddress& address) {
    if (AudioObjectAddPropertyListener(object, &address, &AudioThread::Heard, this) == kAudioHardwareNoError)
      registered_.push_back({object, address});
  };
  for (AudioObjectPropertySelector selector : {kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultOutputDevice,
                                               kAudioHardwarePropertyDefaultInputDevice}) {
    add(kAudioObjectSystemObject, Global(selector));
  }
  const AudioObjectPropertyAddress processes = Global(kProcessObjectList);
  if (AudioObjectHasProperty(kAudioObjectSystemObject, &processes)) add(kAudioObjectSystemObject, processes);
  const AudioObjectPropertyAddress devices = Global(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size) != kAudioHardwareNoError)
    return;
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (!ids.empty() && AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids.data()) !=
                          kAudioHardwareNoError)
    return;
  ids.resize(size / sizeof(AudioObjectID));
  for (AudioObjectID id : ids)
    for (const AudioObjectPropertyAddress& address : DeviceProperties(id)) add(id, address);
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
      // A device came or went: its listeners follow.
      if (devices_moved_.exchange(false)) Listen();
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
