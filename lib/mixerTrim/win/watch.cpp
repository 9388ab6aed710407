// The Windows engine's watch: its arguments and the delivery of each event on
// the script thread; the handle itself is common/watch_handle.h.
#include "watch.h"

#include <memory>
#include <mutex>

#include "../common/watch_handle.h"
#include "audio_thread.h"
#include "calls.h"

namespace mixer_trim {
namespace win {
namespace {

napi_value ErrorOf(napi_env env, const Event& event) { return CodedError(env, event.status, event.unsupported); }

using Handle = common::WatchHandle<AudioThread, Watcher>;

}  // namespace

napi_value Watch(napi_env env, napi_callback_info info) {
  napi_value args[2];
  size_t count = 0;
  bool persistent = true;
  if (!common::TakeWatchArguments(env, info, args, &count, &persistent)) return nullptr;
  auto watcher = std::make_shared<Watcher>();
  napi_value handle;
  bool started = true;
  if (!Handle::Make(env, args[0], persistent, watcher, common::DeliverEvent<AudioThread, Event, ErrorOf>, &handle,
                    &started)) {
    if (started) return ThrowLastError(env);
    napi_throw(env, CodedError(env, E_OUTOFMEMORY, false));
    return nullptr;
  }
  return handle;
}

}  // namespace win
}  // namespace mixer_trim
