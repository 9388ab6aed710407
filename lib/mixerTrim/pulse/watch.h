// The Linux module's watch(): a handle whose listener hears of the server's
// changes and failures.
#pragma once

#include <node_api.h>

namespace mixer_trim {

// watch(listener[, persistent[, server[, quiet]]]): calls listener(null) once it
// watches and when the streams, the clients or the default sink of that
// server changed, listener(error) when the server went away, and again
// listener(null) once it is back; a `quiet` watch does not ask a quiet
// server whether it lives (it hears a server that ends, not one that
// freezes). Answers { close, ref, unref }.
napi_value Watch(napi_env env, napi_callback_info info);

// watchMeters(listener, persistent, server, interval, what, pids): opens a
// peak meter on every stream (of `pids` only, when given), sink and source
// that `what` names, follows them as they come, go and move, and calls
// listener(null, reading) every `interval` ms with each meter's loudest
// sample since the last reading, or listener(error) when the server went
// away; the meters come back with it. Answers { close, ref, unref }.
napi_value WatchMeters(napi_env env, napi_callback_info info);

// holdDevice(listener, persistent, server, name, input, level, muted): sets
// the sink (or, with `input`, the source) `name` to `level` (and `muted`
// unless it is null) as soon as it is there, and each time the server
// announces that it moved, sets it back, no more often than every 50 ms;
// calls listener(null, { volume, muted }) with what it found each time it
// put it back, and listener(error) when the server went away (the hold
// comes back with it). Answers { close, ref, unref }.
napi_value HoldDevice(napi_env env, napi_callback_info info);

}  // namespace mixer_trim
