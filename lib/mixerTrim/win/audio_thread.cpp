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

// Without a job for this long, the thread ends and lets go of its apartment.
constexpr std::chrono::milliseconds kIdleEnd{5000};

}  // namespace

AudioThread& AudioThread::Get() {
  static AudioThread* thread = new AudioThread();
  return *thread;
}

void AudioThread::Attach() {
  std::lock_guard<std::mutex> life(life_);
  ++users_;
}

void AudioThread::Detach(const std::shared_ptr<EnvState>& env) {
  std::lock_guard<std::mutex> life(life_);
  std::unique_lock<std::mutex> lock(mutex_);
  env->alive = false;
  queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                              [&](Job* job) {
                                if (job->env != env) return false;
                                delete job;
                                return true;
                              }),
               queue_.end());
  if (--users_ > 0) return;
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

bool AudioThread::Submit(Job* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_) {
    // One that ended idle is past its last use of the lock.
    if (thread_.joinable()) thread_.join();
    try {
      thread_ = std::thread(&AudioThread::Main, this);
    } catch (const std::system_error&) {
      return false;
    }
    running_ = true;
  }
  queue_.push_back(job);
  wake_.notify_one();
  return true;
}

void AudioThread::Main() {
  // Notifications reach only a client in the multithreaded apartment.
  const HRESULT apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!wake_.wait_for(lock, kIdleEnd, [&] { return stopping_ || !queue_.empty(); })) break;
    if (stopping_) break;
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
  if (SUCCEEDED(apartment)) CoUninitialize();
}

void AudioThread::Finish(Job* job) {
  if (job->deferred == nullptr) {
    if (job->abandoned) {
      delete job;
      return;
    }
    job->done = true;
    job->finished.notify_all();
    return;
  }
  if (!job->env->alive || napi_call_threadsafe_function(job->env->settle, job, napi_tsfn_nonblocking) != napi_ok)
    delete job;
}

}  // namespace win
}  // namespace mixer_trim
