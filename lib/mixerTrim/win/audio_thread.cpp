// The Windows engine's audio thread: its start in the multithreaded
// apartment, the job queue, the subscription that follows the watchers, the
// idle end and the stop at the last environment's end.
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
// While somebody watches: how often a held object is asked whether the
// service still runs ("If the Windows audio service terminates unexpectedly,
// it does not have an opportunity to notify clients").
constexpr std::chrono::milliseconds kLivenessCheck{1000};
// While the service refuses the subscription, how soon to try again, up to
// the longest wait.
constexpr std::chrono::milliseconds kRetryFirst{250};
constexpr std::chrono::milliseconds kRetryLongest{2000};

DWORD MillisecondsUntil(Clock::time_point when) {
  const auto now = Clock::now();
  if (when <= now) return 0;
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1);
}

// News that no subscription will read: the sessions it holds are let go of.
void Discard(News* news) {
  while (news != nullptr) {
    News* next = news->next;
    if (news->session != nullptr) news->session->Release();
    delete news;
    news = next;
  }
}

}  // namespace

AudioThread& AudioThread::Get() {
  static AudioThread* thread = new AudioThread();
  return *thread;
}

AudioThread::AudioThread() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)), inbox_(wake_) {}

// The thread is left inside a call that the audio service never answered:
// the module's code, where this function is, stays loaded until the
// process ends.
void AudioThread::PinModule() {
  static const char anchor = 0;
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&anchor), &module);
}

void AudioThread::JoinedLocked(const std::shared_ptr<Watcher>& watcher, bool first) {
  if (first) {
    unsupported_ = false;
    refused_ = S_OK;
  }
  // A lasting failure is told to each watcher once, this one too.
  if (refused_ != S_OK) {
    auto* event = new Event{watcher, refused_, unsupported_};
    if (napi_call_threadsafe_function(watcher->notify, event, napi_tsfn_nonblocking) != napi_ok) delete event;
  }
}

void AudioThread::NotifyLocked(HRESULT status, bool unsupported) {
  TellWatchersLocked<Event>(status == S_OK, [&](const std::shared_ptr<Watcher>& watcher) {
    return new Event{watcher, status, unsupported};
  });
}

void AudioThread::RefuseLocked(HRESULT status, bool unsupported) {
  if (status != refused_) NotifyLocked(status, unsupported);
  refused_ = status;
  unsupported_ = unsupported;
}

void AudioThread::Main(std::thread previous) {
  if (previous.joinable()) previous.join();
  // Notifications reach only a client in the multithreaded apartment.
  HRESULT apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Subscription subscription(&inbox_);
  Clock::time_point idle_since = Clock::now();
  Clock::time_point check_at{};
  Clock::time_point retry_at{};
  auto retry_delay = kRetryFirst;
  // A job found that the service went without a word.
  bool lost = false;
  // The system has no endpoint notifications (Wine): not asked again while
  // the same watchers watch.
  bool refused_for_good = false;
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) break;
    auto [job, tell, watched] = BeginTurnLocked();
    if (!watched && job == nullptr && Clock::now() - idle_since >= kIdleEnd) {
      // The idle end: COM is let go of without the lock, then the queue is
      // looked at once more.
      lock.unlock();
      subscription.Stop();
      Discard(inbox_.TakeAll());
      if (SUCCEEDED(apartment)) CoUninitialize();
      lock.lock();
      if (!stopping_ && queue_.empty() && watchers_.empty()) {
        running_ = false;
        return;
      }
      lock.unlock();
      apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      idle_since = Clock::now();
      continue;
    }
    lock.unlock();

    // The subscription follows the watchers: made for the first, made again
    // after the service went, let go of after the last.
    HRESULT refusal = S_OK;
    bool refusal_unsupported = false;
    bool recovered = false;
    bool again = false;
    if (watched && FAILED(apartment)) {
      refusal = apartment;
    } else if (watched) {
      if (!subscription.active() && Clock::now() >= retry_at && !refused_for_good) {
        const HRESULT status = subscription.Start();
        if (SUCCEEDED(status)) {
          retry_delay = kRetryFirst;
          check_at = Clock::now() + kLivenessCheck;
          recovered = true;
          tell = true;
        } else {
          refusal = status;
          refusal_unsupported = status == E_NOTIMPL;
          refused_for_good = refusal_unsupported;
          retry_at = Clock::now() + retry_delay;
          retry_delay = std::min(retry_delay * 2, kRetryLongest);
        }
      }
      if (subscription.active()) {
        const Outcome outcome = subscription.Apply();
        tell = tell || outcome.changed;
        bool silent = lost;
        if (!outcome.service_gone && !silent && Clock::now() >= check_at) {
          check_at = Clock::now() + kLivenessCheck;
          silent = !subscription.Alive();
        }
        if (outcome.service_gone || outcome.found_gone || silent) {
          // Told by the service itself (it shut down), it is news, and the
          // subscription is made again at once; found out, it is a failure
          // the watchers hear of, and the next try waits its back-off, so
          // that a service that stays down is not asked in a spin.
          subscription.Stop();
          if (silent || outcome.found_gone) {
            refusal = AUDCLNT_E_SERVICE_NOT_RUNNING;
            retry_at = Clock::now() + retry_delay;
            retry_delay = std::min(retry_delay * 2, kRetryLongest);
          } else {
            retry_at = Clock::now();
            again = true;
          }
        }
      }
      lost = false;
    } else {
      if (subscription.active()) subscription.Stop();
      Discard(inbox_.TakeAll());
      lost = false;
      refused_for_good = false;
    }

    if (job != nullptr) {
      if (FAILED(apartment)) {
        job->status = apartment;
      } else {
        // A service that restarted since the last look: once more, from the
        // start, without what the subscription holds.
        bool disconnected = false;
        for (int attempt = 0; attempt < 2; ++attempt) {
          const KnownSessions known = attempt == 0 && subscription.active() ? subscription.Known() : KnownSessions();
          job->endpoints.clear();
          job->reading = PeakReading();
          job->count = 0;
          switch (job->kind) {
            case Job::Kind::kChange:
              job->status = ApplyChange(job->change, known, &job->count, &disconnected);
              break;
            case Job::Kind::kDeviceChange:
              job->status = ApplyDeviceChange(job->device_change, &job->count, &disconnected);
              break;
            case Job::Kind::kDevices:
              job->status = ListDevices(&job->endpoints, &disconnected);
              break;
            case Job::Kind::kList:
            case Job::Kind::kApps:
              job->status = ListEndpoints(true, known, &job->endpoints, &disconnected, job->kind == Job::Kind::kApps);
              break;
            case Job::Kind::kPeaks:
              job->status = ReadPeaks((job->peaks & 1) != 0, (job->peaks & 2) != 0, (job->peaks & 4) != 0, known,
                                      &job->reading, &disconnected);
              break;
          }
          if (!disconnected) break;
          if (subscription.active()) lost = again = true;
        }
      }
    }

    lock.lock();
    if (job != nullptr) {
      Finish(job);
      idle_since = Clock::now();
    }
    if (refusal != S_OK) {
      RefuseLocked(refusal, refusal_unsupported);
    } else if (recovered) {
      // A partial subscription on a system without some notifications (Wine)
      // is told as unsupported once; the rest is still heard.
      if (subscription.unsupported() != S_OK)
        RefuseLocked(subscription.unsupported(), true);
      else
        refused_ = S_OK;
    }
    if (tell && subscription.active() && !watchers_.empty() && (refused_ == S_OK || unsupported_))
      NotifyLocked(S_OK, false);
    const bool more = !queue_.empty() || stopping_ || again;
    const bool watching = !watchers_.empty();
    lock.unlock();
    if (more || job != nullptr) continue;
    DWORD wait = MillisecondsUntil(idle_since + kIdleEnd);
    if (watching) {
      wait = subscription.active() ? MillisecondsUntil(std::min(check_at, subscription.RetryAt()))
                                   : MillisecondsUntil(retry_at);
      if (!subscription.active() && refused_for_good) wait = INFINITE;
    }
    WaitForSingleObject(wake_, wait);
  }
  subscription.Stop();
  Discard(inbox_.TakeAll());
  if (SUCCEEDED(apartment)) CoUninitialize();
}

}  // namespace win
}  // namespace mixer_trim
