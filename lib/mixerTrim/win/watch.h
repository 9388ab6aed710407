// The Windows engine's watch() handle.
#pragma once

#include <node_api.h>

namespace mixer_trim {
namespace win {

// watch(listener[, persistent]): calls listener(null) when the service
// announces a change (and once when the watch starts), listener(error) once
// when the subscription fails; `error.code` is ERR_MIXER_TRIM_UNSUPPORTED
// where the system has no notifications. Answers { close(), ref(), unref() }.
napi_value Watch(napi_env env, napi_callback_info info);

}  // namespace win
}  // namespace mixer_trim
