// The watch that both the Linux module and the Windows engine give out: its
// arguments, the handle (its thread-safe function, close, ref and unref) and
// the delivery of its events. `Thread` is the module's one worker thread
// (Get(), mutex(), Watch(), Unwatch() with its lock held), `Watcher` its
// watcher (`notify`, and `closed` and `change_queued` under that lock), and
// `Event` what a watcher is told (`watcher`, IsChange()); each module makes
// its own errors of its events.
#pragma once

#include <node_api.h>

#include <cstddef>

#include <memory>
#include <mutex>

#include "environment.h"

namespace mixer_trim {
namespace common {

// watch()'s listener (the first argument, a function) and `persistent` (the
// second, true unless given); up to N arguments land in `args`, `*count`
// says how many were given. False with an exception pending.
template <size_t N>
bool TakeWatchArguments(napi_env env, napi_callback_info info, napi_value (&args)[N], size_t* count, bool* persistent) {
  *count = N;
  if (napi_get_cb_info(env, info, count, args, nullptr, nullptr) != napi_ok) return ThrowLastError(env), false;
  napi_valuetype type = napi_undefined;
  if (*count >= 1 && napi_typeof(env, args[0], &type) != napi_ok) return ThrowLastError(env), false;
  if (type != napi_function) {
    napi_throw_type_error(env, nullptr, "The listener must be a function");
    return false;
  }
  *persistent = true;
  if (*count >= 2) {
    napi_value flag;
    if (napi_coerce_to_bool(env, args[1], &flag) != napi_ok || napi_get_value_bool(env, flag, persistent) != napi_ok)
      return ThrowLastError(env), false;
  }
  return true;
}

// On the script thread: calls the listener with null for a change (and the
// value that `ValueOf`, where given, makes of it), or with the error that
// `ErrorOf` makes of the event.
template <class Thread, class Event, napi_value (*ErrorOf)(napi_env, const Event&),
          napi_value (*ValueOf)(napi_env, const Event&) = nullptr>
void DeliverEvent(napi_env env, napi_value listener, void*, void* data) {
  std::unique_ptr<Event> event(static_cast<Event*>(data));
  if (env == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(Thread::Get().mutex());
    if (event->IsChange()) event->watcher->change_queued = false;
    if (event->watcher->closed) return;
  }
  napi_value arguments[2], global;
  size_t count = 1;
  if (event->IsChange()) {
    if (napi_get_null(env, &arguments[0]) != napi_ok) return;
    if (ValueOf != nullptr && (arguments[count++] = ValueOf(env, *event)) == nullptr) return;
  } else if ((arguments[0] = ErrorOf(env, *event)) == nullptr) {
    return;
  }
  if (napi_get_global(env, &global) != napi_ok) return;
  // A listener that throws is the script's own uncaught exception, as a
  // timer's callback is, not a warning.
  if (napi_call_function(env, global, listener, count, arguments, nullptr) == napi_pending_exception) {
    napi_value error;
    if (napi_get_and_clear_last_exception(env, &error) == napi_ok) napi_fatal_exception(env, error);
  }
}

template <class Thread, class Watcher>
class WatchHandle;

// A module's watch(listener[, persistent, ...N arguments in all]):
// `configure` takes the module's further arguments into the watcher (false
// with an exception pending), and `unstarted` is the error where the thread
// cannot take the watcher. `ValueOf`, where given, makes what a change
// carries, as the listener's second argument.
template <class Thread, class Watcher, class Event, napi_value (*ErrorOf)(napi_env, const Event&), size_t N,
          napi_value (*ValueOf)(napi_env, const Event&) = nullptr>
napi_value WatchFromScript(napi_env env, napi_callback_info info,
                           bool (*configure)(napi_env, napi_value*, size_t, Watcher*),
                           napi_value (*unstarted)(napi_env)) {
  napi_value args[N];
  size_t count = 0;
  bool persistent = true;
  if (!TakeWatchArguments(env, info, args, &count, &persistent)) return nullptr;
  auto watcher = std::make_shared<Watcher>();
  if (configure != nullptr && !configure(env, args, count, watcher.get())) return nullptr;
  napi_value handle;
  bool started = true;
  if (!WatchHandle<Thread, Watcher>::Make(env, args[0], persistent, watcher,
                                          DeliverEvent<Thread, Event, ErrorOf, ValueOf>, &handle, &started)) {
    if (started) return ThrowLastError(env);
    napi_throw(env, unstarted(env));
    return nullptr;
  }
  return handle;
}

template <class Thread, class Watcher>
class WatchHandle {
 public:
  // Makes the handle `{ close(), ref(), unref() }` for `watcher` and its
  // listener, and hands the watcher to the thread. False with nothing left
  // behind when Node-API fails (an exception may be pending), or when the
  // thread cannot take it (`*started` false).
  static bool Make(napi_env env, napi_value listener, bool persistent, const std::shared_ptr<Watcher>& watcher,
                   napi_threadsafe_function_call_js deliver, napi_value* handle, bool* started) {
    *started = true;
    napi_value name;
    if (napi_create_string_utf8(env, "mixer-trim watch", NAPI_AUTO_LENGTH, &name) != napi_ok ||
        napi_create_object(env, handle) != napi_ok)
      return false;
    const auto plain = static_cast<napi_property_attributes>(napi_writable | napi_configurable);
    const napi_property_descriptor methods[] = {
        {"close", nullptr, CloseMethod, nullptr, nullptr, nullptr, plain, nullptr},
        {"ref", nullptr, RefMethod, nullptr, nullptr, nullptr, plain, nullptr},
        {"unref", nullptr, UnrefMethod, nullptr, nullptr, nullptr, plain, nullptr},
    };
    if (napi_define_properties(env, *handle, 3, methods) != napi_ok) return false;
    // From here on every way out lets go of the thread-safe function.
    auto* finalize_data = new std::shared_ptr<Watcher>(watcher);
    if (napi_create_threadsafe_function(env, listener, nullptr, name, 0, 1, finalize_data, Finalized, nullptr, deliver,
                                        &watcher->notify) != napi_ok) {
      delete finalize_data;
      return false;
    }
    auto* held = new std::shared_ptr<Watcher>(watcher);
    if (napi_wrap(env, *handle, held, DeleteHeld, nullptr, nullptr) != napi_ok) {
      delete held;
      napi_release_threadsafe_function(watcher->notify, napi_tsfn_abort);
      return false;
    }
    if (!persistent) napi_unref_threadsafe_function(env, watcher->notify);
    if (!Thread::Get().Watch(watcher)) {
      Close(watcher);
      *started = false;
      return false;
    }
    return true;
  }

  // Takes the watcher out before its thread-safe function goes: the thread
  // calls it only while it is in.
  static void Close(const std::shared_ptr<Watcher>& watcher) {
    {
      std::lock_guard<std::mutex> lock(Thread::Get().mutex());
      if (watcher->closed) return;
      Thread::Get().Unwatch(watcher);
    }
    napi_release_threadsafe_function(watcher->notify, napi_tsfn_abort);
  }

 private:
  // The thread-safe function is gone: with close(), or with its environment.
  static void Finalized(napi_env, void* data, void*) {
    std::unique_ptr<std::shared_ptr<Watcher>> watcher(static_cast<std::shared_ptr<Watcher>*>(data));
    std::lock_guard<std::mutex> lock(Thread::Get().mutex());
    if (!(*watcher)->closed) Thread::Get().Unwatch(*watcher);
  }

  static void DeleteHeld(napi_env, void* data, void*) { delete static_cast<std::shared_ptr<Watcher>*>(data); }

  static std::shared_ptr<Watcher>* WatcherOf(napi_env env, napi_callback_info info) {
    napi_value self;
    void* data = nullptr;
    if (napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr) != napi_ok ||
        napi_unwrap(env, self, &data) != napi_ok)
      return nullptr;
    return static_cast<std::shared_ptr<Watcher>*>(data);
  }

  static napi_value Failed(napi_env env) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (!pending) napi_throw_error(env, nullptr, "not a watch handle");
    return nullptr;
  }

  static napi_value CloseMethod(napi_env env, napi_callback_info info) {
    std::shared_ptr<Watcher>* watcher = WatcherOf(env, info);
    if (watcher == nullptr) return Failed(env);
    Close(*watcher);
    return nullptr;
  }

  // ref() and unref(): whether the watcher keeps the process alive.
  static napi_value KeepAlive(napi_env env, napi_callback_info info, bool keep) {
    std::shared_ptr<Watcher>* watcher = WatcherOf(env, info);
    if (watcher == nullptr) return Failed(env);
    std::lock_guard<std::mutex> lock(Thread::Get().mutex());
    if ((*watcher)->closed) return nullptr;
    if (keep) {
      napi_ref_threadsafe_function(env, (*watcher)->notify);
    } else {
      napi_unref_threadsafe_function(env, (*watcher)->notify);
    }
    return nullptr;
  }

  static napi_value RefMethod(napi_env env, napi_callback_info info) { return KeepAlive(env, info, true); }
  static napi_value UnrefMethod(napi_env env, napi_callback_info info) { return KeepAlive(env, info, false); }
};

}  // namespace common
}  // namespace mixer_trim
