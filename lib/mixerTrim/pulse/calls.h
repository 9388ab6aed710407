// The Linux module's script-facing calls and what they share: errors for the
// script, and each environment's state.
#pragma once

#include <node_api.h>
#include "libpulse.h"

#include <memory>
#include <string>

#include "jobs.h"

namespace mixer_trim {

using common::ThrowLastError;
// The server library's text, with the code that says what kind of failure
// it is; null when it cannot be made.
// False, with the coded error thrown, where libpulse cannot be loaded.
bool LibraryLoaded(napi_env env);
napi_value ServerError(napi_env env, int error);
napi_value ThrowServerError(napi_env env, int error);

// The sound server a call names, as ServerName() writes it: `given` when it
// is a string; when `given` is null, undefined or missing, PULSE_SERVER of
// the calling thread's process.env; libpulse's default (empty) for another
// value or an unset PULSE_SERVER. False when Node-API fails.
bool ServerFor(napi_env env, napi_value given, std::string* server);

// Sets up an environment's state, kept alive until the environment ends;
// null with an exception pending when it cannot be.
std::shared_ptr<EnvState>* AttachEnvironment(napi_env env);

napi_value GetProcesses(napi_env env, napi_callback_info info);
napi_value SetVolume(napi_env env, napi_callback_info info);
napi_value SetVolumeSync(napi_env env, napi_callback_info info);
napi_value GetProcessesAsync(napi_env env, napi_callback_info info);
napi_value SetVolumeAsync(napi_env env, napi_callback_info info);

// What the package's API is built on: every sink and every stream on every
// sink, and a level (balance kept) or a mute for every stream of a process,
// on every sink or on one.
// The highest level a set takes: the server's own ceiling for sliders.
double MaxVolume();
napi_value GetOutputs(napi_env env, napi_callback_info info);
napi_value GetOutputsAsync(napi_env env, napi_callback_info info);
napi_value SetOutputsVolume(napi_env env, napi_callback_info info);
napi_value SetOutputsVolumeAsync(napi_env env, napi_callback_info info);
napi_value SetOutputsMuted(napi_env env, napi_callback_info info);
napi_value SetOutputsMutedAsync(napi_env env, napi_callback_info info);
// getDevices([server]): { devices } with the sources after the sinks;
// setDeviceLevel(name, input, level[, server]) and setDeviceMute(name,
// input, muted[, server]): how many devices were set (0 or 1).
napi_value GetDevices(napi_env env, napi_callback_info info);
napi_value GetDevicesAsync(napi_env env, napi_callback_info info);
napi_value SetDeviceVolume(napi_env env, napi_callback_info info);
napi_value SetDeviceVolumeAsync(napi_env env, napi_callback_info info);
napi_value SetDeviceMuted(napi_env env, napi_callback_info info);
napi_value SetDeviceMutedAsync(napi_env env, napi_callback_info info);

}  // namespace mixer_trim
