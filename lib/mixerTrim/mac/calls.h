// The macOS engine's calls as the script sees them.
#pragma once

#include <node_api.h>

#include <memory>

#include "audio_thread.h"

namespace mixer_trim {
namespace mac {

using common::ThrowLastError;

std::shared_ptr<EnvState>* AttachEnvironment(napi_env env);
napi_value StatusError(napi_env env, OSStatus status);

// getDevices(): { devices: [{ id, name, kind, isDefault, volume, muted }] },
// the outputs first, `id` the device's UID.
napi_value GetDevices(napi_env env, napi_callback_info info);
napi_value GetDevicesAsync(napi_env env, napi_callback_info info);
// getProcesses(): { supported, processes: [{ pid, bundle, running, devices }] }.
napi_value GetProcesses(napi_env env, napi_callback_info info);
napi_value GetProcessesAsync(napi_env env, napi_callback_info info);
// setDeviceLevel(uid, input, level) and setDeviceMute(uid, input, muted): how
// many devices were set (0 or 1).
napi_value SetDeviceLevel(napi_env env, napi_callback_info info);
napi_value SetDeviceLevelAsync(napi_env env, napi_callback_info info);
napi_value SetDeviceMute(napi_env env, napi_callback_info info);
napi_value SetDeviceMuteAsync(napi_env env, napi_callback_info info);
// watch(listener[, persistent]): listener(null) on every change the listeners
// hear, and once when the watch starts.
napi_value Watch(napi_env env, napi_callback_info info);

}  // namespace mac
}  // namespace mixer_trim
