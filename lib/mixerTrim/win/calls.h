// The Windows engine's calls as the script sees them, and each environment's
// state.
#pragma once

#include <node_api.h>

#include <memory>

#include "audio_thread.h"

namespace mixer_trim {
namespace win {

using common::ThrowLastError;
// The system's text for a status, with its code: ERR_MIXER_TRIM_UNSUPPORTED
// when the system refuses what was asked for good, else ERR_MIXER_TRIM_SYSTEM.
napi_value CodedError(napi_env env, HRESULT status, bool unsupported);

// Sets up an environment's state, kept until the environment ends; null with
// an exception pending when it cannot be.
std::shared_ptr<EnvState>* AttachEnvironment(napi_env env);

napi_value GetOutputs(napi_env env, napi_callback_info info);
napi_value GetOutputsAsync(napi_env env, napi_callback_info info);
// getOutputs without the sessions: { devices, streams: [] }.
napi_value GetDevices(napi_env env, napi_callback_info info);
napi_value GetDevicesAsync(napi_env env, napi_callback_info info);
napi_value SetOutputsVolume(napi_env env, napi_callback_info info);
napi_value SetOutputsVolumeAsync(napi_env env, napi_callback_info info);
napi_value SetOutputsMuted(napi_env env, napi_callback_info info);
napi_value SetOutputsMutedAsync(napi_env env, napi_callback_info info);
// setDeviceLevel(id, input, level) and setDeviceMute(id, input, muted): how
// many endpoints were set (0 or 1).
napi_value SetDeviceVolume(napi_env env, napi_callback_info info);
napi_value SetDeviceVolumeAsync(napi_env env, napi_callback_info info);
napi_value SetDeviceMuted(napi_env env, napi_callback_info info);
napi_value SetDeviceMutedAsync(napi_env env, napi_callback_info info);

}  // namespace win
}  // namespace mixer_trim
