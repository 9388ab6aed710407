// The job hand-back both Node-API engines share: how a job made on a script
// thread goes to the engine's one worker thread (`Thread`: Get(), mutex(),
// Submit(job)) and back. A synchronous caller waits for its answer; an
// asynchronous one gets a Promise that its environment's thread-safe
// function settles on the script thread. The engines' jobs derive from Reply.
#pragma once

#include <node_api.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "environment.h"
#include "errors.h"

namespace mixer_trim {
namespace common {

// A job's way back, under the worker thread's lock. A synchronous caller
// waits on `finished` until `done`, or gives up at its deadline and leaves
// the job `abandoned` for the thread to delete; an asynchronous one is
// answered through `env`'s thread-safe function, which settles `deferred`.
// A job still queued at its `deadline` (where it has one) is never carried
// out: it is `timed_out`, and its caller is told so.
struct Reply {
  bool done = false;
  bool abandoned = false;
  bool timed_out = false;
  std::chrono::steady_clock::time_point deadline{};
  std::condition_variable finished;
  std::shared_ptr<EnvState> env;
  napi_deferred deferred = nullptr;
};

// With the worker thread's lock held: hands a finished job back. One that
// nobody waits for any more is deleted.
template <class Job>
void HandBack(Job* job) {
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

// With the worker thread's lock held: an ended environment's queued jobs
// go, since nobody is left for their answers.
template <class Job>
void DropJobsOf(std::deque<Job*>* queue, const std::shared_ptr<EnvState>& env) {
  queue->erase(std::remove_if(queue->begin(), queue->end(),
                              [&](Job* job) {
                                if (job->env != env) return false;
                                delete job;
                                return true;
                              }),
               queue->end());
}

// A synchronous call's wait: hands `job` to the thread and waits for its
// answer, at most `limit` unless `bounded` is false (a thread that answers
// every job by its own deadline; the Linux prebuild then needs no timed
// wait of the newer C library). Answers the finished job; null when the
// thread could not take it (`*started` false; the job is deleted) or the
// limit passed (the job is left `abandoned`, for the thread to delete).
template <class Thread, bool bounded, class Job, class Duration>
std::unique_ptr<Job> SubmitAndWait(Job* job, Duration limit, bool* started) {
  Thread& thread = Thread::Get();
  *started = thread.Submit(job);
  if (!*started) {
    delete job;
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(thread.mutex());
  if constexpr (!bounded) {
    (void)limit;
    job->finished.wait(lock, [&] { return job->done; });
  } else if (!job->finished.wait_for(lock, limit, [&] { return job->done; })) {
    job->abandoned = true;
    return nullptr;
  }
  return std::unique_ptr<Job>(job);
}

// Rejects `deferred` with the exception pending on the script thread.
inline napi_value RejectWithPending(napi_env env, napi_deferred deferred, napi_value promise) {
  napi_value error;
  THROW_IF_FAILED(env, napi_get_and_clear_last_exception(env, &error));
  THROW_IF_FAILED(env, napi_reject_deferred(env, deferred, error));
  return promise;
}

// Hands `job`, whose `deferred` belongs to `promise`, to the thread for the
// environment `state`. An open Promise keeps the process alive, as an fs
// call does. Where the thread cannot start, the Promise rejects with
// `unstarted(env)`.
template <class Thread, class Job>
napi_value SubmitForPromise(napi_env env, const std::shared_ptr<EnvState>& state, std::unique_ptr<Job> job,
                            napi_value promise, napi_value (*unstarted)(napi_env)) {
  job->env = state;
  if (state->open++ == 0) napi_ref_threadsafe_function(env, state->settle);
  if (!Thread::Get().Submit(job.get())) {
    if (--state->open == 0) napi_unref_threadsafe_function(env, state->settle);
    THROW_IF_FAILED(env, napi_reject_deferred(env, job->deferred, unstarted(env)));
    return promise;
  }
  job.release();
  return promise;
}

// On the script thread: settles the Promise of a finished job, with the
// error that `Failed` and `ErrorOf` give, or with `ResultOf`'s answer.
template <class Job, bool (*Failed)(const Job&), napi_value (*ErrorOf)(napi_env, const Job&),
          napi_value (*ResultOf)(napi_env, const Job&)>
void Settle(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  if (env == nullptr) return;  // the environment is ending
  EnvState* state = static_cast<std::shared_ptr<EnvState>*>(context)->get();
  if (--state->open == 0) napi_unref_threadsafe_function(env, state->settle);
  if (job->timed_out) {
    napi_reject_deferred(env, job->deferred, TimeoutError(env));
    return;
  }
  if (Failed(*job)) {
    napi_reject_deferred(env, job->deferred, ErrorOf(env, *job));
    return;
  }
  napi_value result = ResultOf(env, *job);
  if (result == nullptr) {
    napi_value error;
    if (napi_get_and_clear_last_exception(env, &error) == napi_ok) napi_reject_deferred(env, job->deferred, error);
    return;
  }
  napi_resolve_deferred(env, job->deferred, result);
}

}  // namespace common
}  // namespace mixer_trim
