// The Linux module's watch: its arguments and the delivery of each event on
// the script thread; the handle itself is common/watch_handle.h.
#include "watch.h"

#include <memory>
#include <mutex>

#include "../common/watch_handle.h"
#include "calls.h"
#include "connection_thread.h"

namespace mixer_trim {

namespace {

// On the script thread: calls the listener with null for a change, or with
// the coded error.
void DeliverEvent(napi_env env, napi_value listener, void*, void* data) {
  std::unique_ptr<Event> event(static_cast<Event*>(data));
  if (env == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(ConnectionThread::Get().mutex());
    if (event->error == PA_OK) event->watcher->change_queued = false;
    if (event->watcher->closed) return;
  }
  napi_value argument, global;
  if (event->error == PA_OK) {
    if (napi_get_null(env, &argument) != napi_ok) return;
  } else if ((argument = ServerError(env, event->error)) == nullptr) {
    return;
  }
  if (napi_get_global(env, &global) != napi_ok) return;
  // A listener that throws is the script's own uncaught exception, as a
  // timer's callback is, not a warning.
  if (napi_call_function(env, global, listener, 1, &argument, nullptr) == napi_pending_exception) {
    napi_value error;
    if (napi_get_and_clear_last_exception(env, &error) == napi_ok) napi_fatal_exception(env, error);
  }
}

using Handle = common::WatchHandle<ConnectionThread, Watcher>;

}  // namespace

napi_value Watch(napi_env env, napi_callback_info info) {
  size_t count = 3;
  napi_value args[3];
  THROW_IF_FAILED(env, napi_get_cb_info(env, info, &count, args, nullptr, nullptr));
  napi_valuetype type = napi_undefined;
  if (count >= 1) THROW_IF_FAILED(env, napi_typeof(env, args[0], &type));
  if (type != napi_function) {
    napi_throw_type_error(env, nullptr, "The listener must be a function");
    return nullptr;
  }
  bool persistent = true;
  if (count >= 2) {
    napi_value flag;
    THROW_IF_FAILED(env, napi_coerce_to_bool(env, args[1], &flag));
    THROW_IF_FAILED(env, napi_get_value_bool(env, flag, &persistent));
  }

  if (!LibraryLoaded(env)) return nullptr;
  auto watcher = std::make_shared<Watcher>();
  if (!ServerFor(env, count >= 3 ? args[2] : nullptr, &watcher->server)) return ThrowLastError(env);

  napi_value handle;
  bool started = true;
  if (!Handle::Make(env, args[0], persistent, watcher, DeliverEvent, &handle, &started))
    return started ? ThrowLastError(env) : ThrowServerError(env, PA_ERR_INTERNAL);
  return handle;
}

}  // namespace mixer_trim
