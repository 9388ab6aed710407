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

napi_value ErrorOf(napi_env env, const Event& event) { return ServerError(env, event.error); }

using Handle = common::WatchHandle<ConnectionThread, Watcher>;

}  // namespace

napi_value Watch(napi_env env, napi_callback_info info) {
  napi_value args[3];
  size_t count = 0;
  bool persistent = true;
  if (!common::TakeWatchArguments(env, info, args, &count, &persistent)) return nullptr;
  if (!LibraryLoaded(env)) return nullptr;
  auto watcher = std::make_shared<Watcher>();
  if (!ServerFor(env, count >= 3 ? args[2] : nullptr, &watcher->server)) return ThrowLastError(env);

  napi_value handle;
  bool started = true;
  if (!Handle::Make(env, args[0], persistent, watcher, common::DeliverEvent<ConnectionThread, Event, ErrorOf>, &handle,
                    &started))
    return started ? ThrowLastError(env) : ThrowServerError(env, PA_ERR_INTERNAL);
  return handle;
}

}  // namespace mixer_trim
