// The Linux module's watch: its server argument and the listener's errors;
// the arguments, the handle and the delivery are common/watch_handle.h's.
#include "watch.h"

#include "../common/watch_handle.h"
#include "calls.h"
#include "connection_thread.h"

namespace mixer_trim {

namespace {

napi_value ErrorOf(napi_env env, const Event& event) { return ServerError(env, event.error); }

napi_value Unstarted(napi_env env) { return ServerError(env, PA_ERR_INTERNAL); }

// watch(listener, persistent, server): the server it follows, whatever
// PULSE_SERVER says later; a machine without libpulse can watch nothing.
bool TakeServerArgument(napi_env env, napi_value* args, size_t count, Watcher* watcher) {
  if (!LibraryLoaded(env)) return false;
  if (!ServerFor(env, count >= 3 ? args[2] : nullptr, &watcher->server)) return ThrowLastError(env), false;
  return true;
}

}  // namespace

napi_value Watch(napi_env env, napi_callback_info info) {
  return common::WatchFromScript<ConnectionThread, Watcher, Event, ErrorOf, 3>(env, info, TakeServerArgument,
                                                                               Unstarted);
}

}  // namespace mixer_trim
