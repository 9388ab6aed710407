// The Linux module's watch(): a handle whose listener hears of the server's
// changes and failures.
#pragma once

#include <node_api.h>

namespace mixer_trim {

// watch(listener[, persistent[, server]]): calls listener(null) once it
// watches and when the streams, the clients or the default sink of that
// server changed, listener(error) when the server went away, and again
// listener(null) once it is back. Answers { close, ref, unref }.
napi_value Watch(napi_env env, napi_callback_info info);

}  // namespace mixer_trim
