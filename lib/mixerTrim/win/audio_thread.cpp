// The Windows engine's audio thread: its start in the multithreaded
// apartment, the job queue, the idle end and the stop at the last
// environment's end.
#include "audio_thread.h"

#include <audioclient.h>
#include <objbase.h>

#include <algorithm>

namespace mixer_trim {
namespace win {
namespace {

// Without a job or a watcher for this long, the thread ends and lets go of
// its apartment.
constexpr std::chrono::milliseconds kIdleEnd{5000};
// While somebody watches and the service refuses the subscription, how often
// to try again.
constexpr std::chrono::milliseconds kWatchRetry{500};

}  // namespace

AudioThread& AudioThread::Get() {
  static AudioThread* thread = new AudioThread();
  return *thread;
}

void AudioThread::StopLocked(std::unique_lock<std::mutex>& lock) {
  stopping_ = true;
  wake_.notify_all();
  lock.unlock();
  // A job in flight is waited for: the system's own call cannot be cut short.
  if (thread_.joinable()) thread_.join();
  lock.lock();
  stopping_ = false;
  running_ = false;
  for (Job* job : queue_) delete job;
  queue_.clear();
}

bool AudioThread::StartLocked() {
  if (running_) return true;
  // One that ended idle is past its last use of the lock.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread(&AudioThread::Main, this);
  } catch (const std::system_error&) {
    return false;
  }
  running_ = true;
  return true;
}

bool AudioThread::Watch(const std::shared_ptr<Watcher>& watcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!StartLocked()) return false;
  if (watchers_.empty()) {
    unsupported_ = false;
    refused_ = S_OK;
  }
  watchers_.push_back(watcher);
  if (refused_ != S_OK) {
    auto* event = new Event{watcher, refused_, unsupported_};
    if (napi_call_threadsafe_function(watcher->notify, event, napi_tsfn_nonblocking) != napi_ok) delete event;
  }
  // The new watcher hears once that it watches.
  heard_ = true;
  wake_.notify_all();
  return true;
}

void AudioThread::Unwatch(const std::shared_ptr<Watcher>& watcher) {
  watcher->closed = true;
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
  wake_.notify_all();
}

void AudioThread::Heard(bool structural) {
  AudioThread& self = Get();
  std::lock_guard<std::mutex> lock(self.mutex_);
  self.heard_ = true;
  self.rebuild_ = self.rebuild_ || structural;
  self.wake_.notify_all();
}

void AudioThread::NotifyLocked(HRESULT status, bool unsupported) {
  for (const std::shared_ptr<Watcher>& watcher : watchers_) {
    if (watcher->closed) continue;
    if (status == S_OK) {
      if (watcher->change_queued) continue;
      watcher->change_queued = true;
    }
    auto* event = new Event{watcher, status, unsupported};
    if (napi_call_threadsafe_function(watcher->notify, event, napi_tsfn_nonblocking) != napi_ok) {
      if (status == S_OK) watcher->change_queued = false;
      delete event;
    }
  }
}

void AudioThread::Main() {
  // Notifications reach only a client in the multithreaded apartment.
  const HRESULT apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Subscription subscription(&AudioThread::Heard);
  Clock::time_point retry_at{};
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const bool watched = !watchers_.empty();
    // The subscription follows the watchers: made for the first, made again
    // when the system no longer matches it, let go of after the last.
    if (watched && !unsupported_ && (rebuild_ || (!subscription.active() && Clock::now() >= retry_at))) {
      rebuild_ = false;
      lock.unlock();
      const HRESULT status = FAILED(apartment) ? apartment : subscription.Start();
      lock.lock();
      if (SUCCEEDED(status)) {
        // Whatever happened while nobody was subscribed is news.
        heard_ = true;
        refused_ = S_OK;
      } else {
        unsupported_ = status == E_NOTIMPL;
        retry_at = Clock::now() + kWatchRetry;
        if (status != refused_) NotifyLocked(status, unsupported_);
        refused_ = status;
      }
    } else if (!watched && subscription.active()) {
      lock.unlock();
      subscription.Stop();
      lock.lock();
      continue;
    }
    if (heard_) {
      heard_ = false;
      if (refused_ == S_OK) NotifyLocked(S_OK, false);
    }
    const auto ready = [&] {
      return stopping_ || !queue_.empty() || heard_ || rebuild_ || watchers_.empty() != !watched;
    };
    bool woke = true;
    if (!watched) {
      woke = wake_.wait_for(lock, kIdleEnd, ready);
    } else if (!subscription.active() && !unsupported_) {
      wake_.wait_until(lock, retry_at, ready);
    } else {
      wake_.wait(lock, ready);
    }
    if (stopping_ || (!woke && queue_.empty() && watchers_.empty())) break;
    if (queue_.empty()) continue;
    Job* job = queue_.front();
    queue_.pop_front();
    lock.unlock();
    if (FAILED(apartment)) {
      job->status = apartment;
    } else {
      // A service that restarted, or an endpoint that went, since the last
      // look: once more, from the start.
      for (int attempt = 0; attempt < 2; ++attempt) {
        job->endpoints.clear();
        job->count = 0;
        job->status = job->kind == Job::Kind::kChange ? ApplyChange(job->change, &job->count)
                                                      : ListEndpoints(job->kind == Job::Kind::kList, &job->endpoints);
        if (job->status != AUDCLNT_E_SERVICE_NOT_RUNNING && job->status != AUDCLNT_E_DEVICE_INVALIDATED) break;
      }
    }
    lock.lock();
    Finish(job);
  }
  running_ = false;
  lock.unlock();
  subscription.Stop();
  if (SUCCEEDED(apartment)) CoUninitialize();
}

}  // namespace win
}  // namespace mixer_trim
