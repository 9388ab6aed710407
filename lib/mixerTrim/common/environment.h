// What both Node-API modules hold per script environment, and how it is set
// up and taken down: the thread-safe function that settles its Promises,
// attached to the module's one worker thread (`Thread`: Get(), mutex(),
// Attach(), Detach(state)) for as long as the environment lives.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <memory>
#include <mutex>

namespace mixer_trim {
namespace common {

// One script environment's state: the thread-safe function that settles its
// Promises, and how many are still open.
struct EnvState {
  napi_threadsafe_function settle = nullptr;
  // Under the worker thread's lock: false once the function is finalized.
  bool alive = false;
  // The environment's script thread only.
  size_t open = 0;
  // The script thread only: the last packed answer settled here, and the
  // look and the form it was made of (common/answers.h).
  napi_ref packed = nullptr;
  std::shared_ptr<const void> packed_look;
  const void* packed_form = nullptr;
  // The builder of the raw listings' objects (common/answers.h), set up
  // with the environment.
  napi_ref builder = nullptr;
};

// Hands a failed Node-API call to the script unless it already threw.
inline napi_value ThrowLastError(napi_env env) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (!pending) {
    const napi_extended_error_info* info = nullptr;
    napi_get_last_error_info(env, &info);
    napi_throw_error(env, nullptr,
                     info != nullptr && info->error_message != nullptr ? info->error_message : "Node-API call failed");
  }
  return nullptr;
}

// Runs a Node-API call and, when it fails, throws its error to the script
// (unless one is pending) and returns from the callback.
#define THROW_IF_FAILED(env, call)                                           \
  do {                                                                       \
    if ((call) != napi_ok) return ::mixer_trim::common::ThrowLastError(env); \
  } while (0)

template <class Thread>
class Environment {
 public:
  // Sets up an environment's state, kept alive until the environment ends;
  // `prepare` readies what the state holds for the script (false with an
  // exception pending), and `settle` answers a finished job on the script
  // thread, with the state as its context. Null with an exception pending
  // when it cannot be.
  static std::shared_ptr<EnvState>* Attach(napi_env env, const char* name_text, napi_threadsafe_function_call_js settle,
                                           bool (*prepare)(napi_env, EnvState*)) {
    auto state = std::make_shared<EnvState>();
    if (!prepare(env, state.get())) return nullptr;
    // What prepare made goes with a state that never served.
    auto unprepared = [&] {
      if (state->builder != nullptr) napi_delete_reference(env, state->builder);
      state->builder = nullptr;
      return ThrowLastError(env), nullptr;
    };
    napi_value name;
    if (napi_create_string_utf8(env, name_text, NAPI_AUTO_LENGTH, &name) != napi_ok) return unprepared();
    auto* settle_data = new std::shared_ptr<EnvState>(state);
    if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, settle_data, Finalized, settle_data, settle,
                                        &state->settle) != napi_ok) {
      delete settle_data;
      return unprepared();
    }
    state->alive = true;
    // Idle, it keeps nothing alive; open Promises take a reference.
    if (napi_unref_threadsafe_function(env, state->settle) != napi_ok) return ThrowLastError(env), nullptr;
    auto* held = new std::shared_ptr<EnvState>(state);
    Thread::Get().Attach();
    if (napi_add_env_cleanup_hook(env, Ended, held) != napi_ok) {
      Ended(held);
      return ThrowLastError(env), nullptr;
    }
    return held;
  }

 private:
  // Finalizes the environment's thread-safe function; no Promise is settled after.
  static void Finalized(napi_env env, void* data, void*) {
    std::unique_ptr<std::shared_ptr<EnvState>> state(static_cast<std::shared_ptr<EnvState>*>(data));
    if ((*state)->packed != nullptr) napi_delete_reference(env, (*state)->packed);
    if ((*state)->builder != nullptr) napi_delete_reference(env, (*state)->builder);
    (*state)->packed = nullptr;
    (*state)->builder = nullptr;
    (*state)->packed_look.reset();
    std::lock_guard<std::mutex> lock(Thread::Get().mutex());
    (*state)->alive = false;
  }

  static void Ended(void* data) {
    std::unique_ptr<std::shared_ptr<EnvState>> state(static_cast<std::shared_ptr<EnvState>*>(data));
    Thread::Get().Detach(*state);
  }
};

}  // namespace common
}  // namespace mixer_trim
