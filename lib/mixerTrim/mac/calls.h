// The macOS engine's raw functions as the script sees them.
#pragma once

#include <node_api.h>

#include <memory>

#include "audio_thread.h"

namespace mixer_trim {
namespace mac {

using common::ThrowLastError;

// Core Audio's status as an ERR_MIXER_TRIM_SYSTEM error.
napi_value StatusError(napi_env env, OSStatus status);

// Sets up the environment's state and defines every raw function on
// `exports` (the rows of calls.cpp's table, and watch); null with an
// exception pending.
napi_value Init(napi_env env, napi_value exports);

}  // namespace mac
}  // namespace mixer_trim
