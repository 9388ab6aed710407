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

// watchMeters(listener, persistent, server, interval, what, pids): opens a
// peak meter on every stream (of `pids` only, when given), sink and source
// that `what` names, follows them as they come, go and move, and calls
// listener(null, reading) every `interval` ms with each meter's loudest
// sample since the last reading, or listener(error) when the server went
// away; the meters come back with it. Answers { close, ref, unref }.
napi_value WatchMeters(napi_env env, napi_callback_info info);

}  // namespace mixer_trim
