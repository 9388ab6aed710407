// The Windows engine's watch: the listener's errors; the arguments, the
// handle and the delivery are common/watch_handle.h's.
#include "watch.h"

#include "../common/watch_handle.h"
#include "audio_thread.h"
#include "calls.h"

namespace mixer_trim {
namespace win {
namespace {

napi_value ErrorOf(napi_env env, const Event& event) { return CodedError(env, event.status, event.unsupported); }

napi_value Unstarted(napi_env env) { return CodedError(env, E_OUTOFMEMORY, false); }

}  // namespace

napi_value Watch(napi_env env, napi_callback_info info) {
  return common::WatchFromScript<AudioThread, Watcher, Event, ErrorOf, 2>(env, info, nullptr, Unstarted);
}

}  // namespace win
}  // namespace mixer_trim
