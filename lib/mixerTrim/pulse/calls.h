// The Linux module's raw functions as the script sees them, and what they
// share with its watch: the server a call names, and its errors.
#pragma once

#include <node_api.h>
#include "libpulse.h"

#include <memory>
#include <string>

#include "jobs.h"

namespace mixer_trim {

using common::ThrowLastError;
// False, with the coded error thrown, where libpulse cannot be loaded.
bool LibraryLoaded(napi_env env);
// The server library's text, with the code that says what kind of failure
// it is; null when it cannot be made.
napi_value ServerError(napi_env env, int error);

// The sound server a call names, as ServerName() writes it: `given` when it
// is a string; when `given` is null, undefined or missing, PULSE_SERVER of
// the calling thread's process.env; libpulse's default (empty) for another
// value or an unset PULSE_SERVER. False when Node-API fails.
bool ServerFor(napi_env env, napi_value given, std::string* server);

// The highest level a set takes: the server's own ceiling for sliders.
double MaxVolume();

// Sets up the environment's state and defines every raw function on
// `exports` (the rows of calls.cpp's table, watch and maxVolume); null with
// an exception pending.
napi_value Init(napi_env env, napi_value exports);

}  // namespace mixer_trim
