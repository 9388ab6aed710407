// Each raw function of an engine as one row of its table: the export's
// name, the job it makes, how it reads its arguments and how its answer
// becomes a value. From the row come the sync form (which waits at most the
// engine's limit), the Promise form, and the registration of both, so that
// a function cannot be declared and never exported.
//
// An engine supplies its traits `E`:
//   using Job (deriving from common::Call<Job>, with a `kind`), Thread;
//   static std::unique_ptr<Job> New(Job::Kind);  a job with its deadline
//   static bool Ready(napi_env);                false with an exception pending
//   static bool Failed(const Job&);
//   static napi_value ErrorOf(napi_env, const Job&);
//   static napi_value Unstarted(napi_env);      the thread could not take it
//   static constexpr std::chrono::milliseconds kWait;  the sync form's
//     limit; zero where the thread itself answers every job by its deadline
// and a table `T` with `static constexpr common::Row<E> kRows[]`.
#pragma once

#include <node_api.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "answers.h"
#include "environment.h"
#include "errors.h"
#include "jobs.h"
#include "limits.h"

namespace mixer_trim {
namespace common {

// What every engine's job carries beside its own fields: how its answer
// becomes a value, which its row chose.
template <class Job>
struct Call : Reply {
  napi_value (*answer)(napi_env, const Job&) = nullptr;
};

template <class E>
struct Row {
  using Job = typename E::Job;
  // The sync form's export, and the Promise form's (null: none).
  const char* name;
  const char* promise;
  typename Job::Kind kind;
  // Reads the call's arguments into the job; null: it takes none. False
  // with an exception pending.
  bool (*take)(napi_env, napi_callback_info, Job*);
  napi_value (*answer)(napi_env, const Job&);
};

// What the engines that run their own thread share in their traits: a job
// of a kind, nothing to load first, and the common call limit.
template <class J, class T>
struct ThreadEngine {
  using Job = J;
  using Thread = T;
  static std::unique_ptr<Job> New(typename Job::Kind kind) {
    std::unique_ptr<Job> job(new Job());
    job->kind = kind;
    job->deadline = std::chrono::steady_clock::now() + kCallTimeout;
    return job;
  }
  static bool Ready(napi_env) { return true; }
  static constexpr std::chrono::milliseconds kWait = kCallTimeout;
};

// An answer that is a count the job holds in `field`.
template <class Job, uint32_t Job::*field>
napi_value CountOf(napi_env env, const Job& job) {
  napi_value count;
  THROW_IF_FAILED(env, napi_create_uint32(env, job.*field, &count));
  return count;
}

// A job for `row`, its arguments read; null with an exception pending.
template <class E>
std::unique_ptr<typename E::Job> JobFor(napi_env env, napi_callback_info info, const Row<E>& row) {
  std::unique_ptr<typename E::Job> job = E::New(row.kind);
  job->answer = row.answer;
  if (row.take != nullptr && !row.take(env, info, job.get())) return nullptr;
  return job;
}

// The environment's state that its exports are called with.
inline bool StateOf(napi_env env, napi_callback_info info, std::shared_ptr<EnvState>* state) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok) return ThrowLastError(env), false;
  *state = *static_cast<std::shared_ptr<EnvState>*>(data);
  return true;
}

// The sync form: the job handed to the thread, waited for, and answered.
// It carries its environment for the answer's sake only: no Promise.
template <class E>
napi_value RunSync(napi_env env, napi_callback_info info, const Row<E>& row) {
  using Job = typename E::Job;
  std::unique_ptr<Job> job = JobFor(env, info, row);
  if (!job || !StateOf(env, info, &job->env) || !E::Ready(env)) return nullptr;
  bool started = false;
  std::unique_ptr<Job> done =
      SubmitAndWait<typename E::Thread, (E::kWait.count() > 0)>(job.release(), E::kWait, &started);
  if (!done) return Throw(env, started ? TimeoutError(env) : E::Unstarted(env));
  if (done->timed_out) return Throw(env, TimeoutError(env));
  if (E::Failed(*done)) return Throw(env, E::ErrorOf(env, *done));
  return row.answer(env, *done);
}

// The Promise form: an argument that does not convert rejects it.
template <class E>
napi_value RunPromise(napi_env env, napi_callback_info info, const Row<E>& row) {
  using Job = typename E::Job;
  std::shared_ptr<EnvState> state;
  if (!StateOf(env, info, &state)) return nullptr;
  std::unique_ptr<Job> job = E::New(row.kind);
  job->answer = row.answer;
  napi_value promise;
  THROW_IF_FAILED(env, napi_create_promise(env, &job->deferred, &promise));
  if ((row.take != nullptr && !row.take(env, info, job.get())) || !E::Ready(env))
    return RejectWithPending(env, job->deferred, promise);
  return SubmitForPromise<typename E::Thread>(env, state, std::move(job), promise, E::Unstarted);
}

template <class Job>
napi_value Answer(napi_env env, const Job& job) {
  return job.answer(env, job);
}

// On the script thread: settles a finished job's Promise with its row's answer.
template <class E>
void SettleCall(napi_env env, napi_value function, void* context, void* data) {
  using Job = typename E::Job;
  Settle<Job, E::Failed, E::ErrorOf, Answer<Job>>(env, function, context, data);
}

// Sets up an environment's state for engine `E`; null with an exception pending.
template <class E>
std::shared_ptr<EnvState>* AttachEngine(napi_env env, const char* name) {
  return Environment<typename E::Thread>::Attach(env, name, SettleCall<E>, CompileBuilder);
}

template <class T, size_t I>
napi_value SyncForm(napi_env env, napi_callback_info info) {
  return RunSync(env, info, T::kRows[I]);
}

template <class T, size_t I>
napi_value PromiseForm(napi_env env, napi_callback_info info) {
  return RunPromise(env, info, T::kRows[I]);
}

struct Export {
  const char* name;
  napi_callback call;
};

template <class T, size_t... I>
void AddRows(std::vector<Export>* out, bool sync_first, std::index_sequence<I...>) {
  const Export sync[] = {{T::kRows[I].name, SyncForm<T, I>}...};
  const Export promise[] = {{T::kRows[I].promise, PromiseForm<T, I>}...};
  for (size_t i = 0; i < sizeof...(I); ++i) {
    out->push_back(sync[i]);
    if (!sync_first && promise[i].name != nullptr) out->push_back(promise[i]);
  }
  for (size_t i = 0; sync_first && i < sizeof...(I); ++i) {
    if (promise[i].name != nullptr) out->push_back(promise[i]);
  }
}

// The exports of table `T`, in its order: each row's sync form and then its
// Promise form, or (`sync_first`) every sync form and then the Promise ones.
template <class T>
std::vector<Export> ExportsOf(bool sync_first = false) {
  std::vector<Export> out;
  constexpr size_t rows = std::extent<decltype(T::kRows)>::value;
  AddRows<T>(&out, sync_first, std::make_index_sequence<rows>());
  return out;
}

// Defines each function of `list` on `exports`, in order, as a plain data
// property (writable, enumerable, configurable) that is called with the
// environment's state `held`. Null with an exception pending on failure.
inline napi_value DefineExports(napi_env env, napi_value exports, std::shared_ptr<EnvState>* held,
                                const std::vector<Export>& list) {
  const auto plain = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  std::vector<napi_property_descriptor> descriptors;
  for (const Export& e : list)
    descriptors.push_back(napi_property_descriptor{e.name, nullptr, e.call, nullptr, nullptr, nullptr, plain, held});
  THROW_IF_FAILED(env, napi_define_properties(env, exports, descriptors.size(), descriptors.data()));
  return exports;
}

// Registers table `T`, then `extra` (functions that are not rows, such as
// watch), on `exports`.
template <class T>
napi_value DefineTable(napi_env env, napi_value exports, std::shared_ptr<EnvState>* held,
                       std::initializer_list<Export> extra) {
  std::vector<Export> list = ExportsOf<T>();
  list.insert(list.end(), extra.begin(), extra.end());
  return DefineExports(env, exports, held, list);
}

}  // namespace common
}  // namespace mixer_trim
