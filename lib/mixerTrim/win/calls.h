// The Windows engine's raw functions as the script sees them, and the coded
// errors its watch shares.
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

// Sets up the environment's state and defines every raw function on
// `exports`; null with an exception pending.
napi_value Init(napi_env env, napi_value exports);

}  // namespace win
}  // namespace mixer_trim
