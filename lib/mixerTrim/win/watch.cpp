// The Windows engine's watch handle: its thread-safe function, the delivery
// of each event on the script thread, close, ref and unref.
#include "watch.h"

#include <memory>
#include <mutex>

#include "audio_thread.h"
#include "calls.h"

namespace mixer_trim {
namespace win {
namespace {

// On the script thread: calls the listener with null for a change, or with
// the coded error.
void DeliverEvent(napi_env env, napi_value listener, void*, void* data) {
  std::unique_ptr<Event> event(static_cast<Event*>(data));
  if (env == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(AudioThread::Get().mutex());
    if (event->status == S_OK) event->watcher->change_queued = false;
    if (event->watcher->closed) return;
  }
  napi_value argument, global;
  if (event->status == S_OK) {
    if (napi_get_null(env, &argument) != napi_ok) return;
  } else if ((argument = CodedError(env, event->status, event->unsupported)) == nullptr) {
    return;
  }
  if (napi_get_global(env, &global) != napi_ok) return;
  // A listener that throws is the script's own uncaught exception.
  if (napi_call_function(env, global, listener, 1, &argument, nullptr) == napi_pending_exception) {
    napi_value error;
    if (napi_get_and_clear_last_exception(env, &error) == napi_ok) napi_fatal_exception(env, error);
  }
}

// Takes the watcher out before its thread-safe function goes: the audio
// thread calls it only while it is in.
void Close(const std::shared_ptr<Watcher>& watcher) {
  {
    std::lock_guard<std::mutex> lock(AudioThread::Get().mutex());
    if (watcher->closed) return;
    AudioThread::Get().Unwatch(watcher);
  }
  napi_release_threadsafe_function(watcher->notify, napi_tsfn_abort);
}

// The thread-safe function is gone: with close(), or with its environment.
void Finalized(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<Watcher>> watcher(static_cast<std::shared_ptr<Watcher>*>(data));
  std::lock_guard<std::mutex> lock(AudioThread::Get().mutex());
  if (!(*watcher)->closed) AudioThread::Get().Unwatch(*watcher);
}

std::shared_ptr<Watcher>* WatcherOf(napi_env env, napi_callback_info info) {
  napi_value self;
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr) != napi_ok ||
      napi_unwrap(env, self, &data) != napi_ok)
    return nullptr;
  return static_cast<std::shared_ptr<Watcher>*>(data);
}

napi_value WatchClose(napi_env env, napi_callback_info info) {
  std::shared_ptr<Watcher>* watcher = WatcherOf(env, info);
  if (watcher == nullptr) return ThrowLastError(env);
  Close(*watcher);
  return nullptr;
}

// ref() and unref(): whether the watcher keeps the process alive.
napi_value KeepAlive(napi_env env, napi_callback_info info, bool keep) {
  std::shared_ptr<Watcher>* watcher = WatcherOf(env, info);
  if (watcher == nullptr) return ThrowLastError(env);
  std::lock_guard<std::mutex> lock(AudioThread::Get().mutex());
  if ((*watcher)->closed) return nullptr;
  if (keep) {
    napi_ref_threadsafe_function(env, (*watcher)->notify);
  } else {
    napi_unref_threadsafe_function(env, (*watcher)->notify);
  }
  return nullptr;
}

napi_value WatchRef(napi_env env, napi_callback_info info) { return KeepAlive(env, info, true); }
napi_value WatchUnref(napi_env env, napi_callback_info info) { return KeepAlive(env, info, false); }

void DeleteHeld(napi_env, void* data, void*) { delete static_cast<std::shared_ptr<Watcher>*>(data); }

}  // namespace

napi_value Watch(napi_env env, napi_callback_info info) {
  size_t count = 2;
  napi_value args[2];
  if (napi_get_cb_info(env, info, &count, args, nullptr, nullptr) != napi_ok) return ThrowLastError(env);
  napi_valuetype type = napi_undefined;
  if (count >= 1 && napi_typeof(env, args[0], &type) != napi_ok) return ThrowLastError(env);
  if (type != napi_function) {
    napi_throw_type_error(env, nullptr, "The listener must be a function");
    return nullptr;
  }
  bool persistent = true;
  if (count >= 2) {
    napi_value flag;
    if (napi_coerce_to_bool(env, args[1], &flag) != napi_ok || napi_get_value_bool(env, flag, &persistent) != napi_ok)
      return ThrowLastError(env);
  }
  auto watcher = std::make_shared<Watcher>();
  napi_value name, handle;
  if (napi_create_string_utf8(env, "mixer-trim watch", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_create_object(env, &handle) != napi_ok)
    return ThrowLastError(env);
  const auto plain = static_cast<napi_property_attributes>(napi_writable | napi_configurable);
  const napi_property_descriptor methods[] = {
      {"close", nullptr, WatchClose, nullptr, nullptr, nullptr, plain, nullptr},
      {"ref", nullptr, WatchRef, nullptr, nullptr, nullptr, plain, nullptr},
      {"unref", nullptr, WatchUnref, nullptr, nullptr, nullptr, plain, nullptr},
  };
  if (napi_define_properties(env, handle, 3, methods) != napi_ok) return ThrowLastError(env);
  // From here on every way out lets go of the thread-safe function.
  auto* finalize_data = new std::shared_ptr<Watcher>(watcher);
  if (napi_create_threadsafe_function(env, args[0], nullptr, name, 0, 1, finalize_data, Finalized, nullptr,
                                      DeliverEvent, &watcher->notify) != napi_ok) {
    delete finalize_data;
    return ThrowLastError(env);
  }
  auto* held = new std::shared_ptr<Watcher>(watcher);
  if (napi_wrap(env, handle, held, DeleteHeld, nullptr, nullptr) != napi_ok) {
    delete held;
    napi_release_threadsafe_function(watcher->notify, napi_tsfn_abort);
    return ThrowLastError(env);
  }
  if (!persistent) napi_unref_threadsafe_function(env, watcher->notify);
  if (!AudioThread::Get().Watch(watcher)) {
    Close(watcher);
    napi_throw(env, CodedError(env, E_OUTOFMEMORY, false));
    return nullptr;
  }
  return handle;
}

}  // namespace win
}  // namespace mixer_trim
