// The raw change calls' arguments as both Node-API engines take them,
// (pid, level or mute, device): setOutputsVolume and setOutputsMuted. The
// package's API checks its own arguments before; these refuse what an
// engine cannot mean, with a TypeError or RangeError in the raw modules'
// words.
#pragma once

#include <node_api.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "environment.h"
#include "limits.h"

namespace mixer_trim {
namespace common {

struct ChangeArguments {
  uint32_t pid = 0;
  bool muted = false;
  double level = 0;
  // Named: a string was given (which may be empty); else every device.
  bool device_named = false;
  std::string device;
};

// Takes the call's arguments: a mute (`is_mute`) or a level from 0 to
// `max_level`, whose RangeError names the ceiling as `max_text`. False with
// an exception pending.
// A script string as UTF-8; false with an exception pending.
inline bool TakeString(napi_env env, napi_value value, std::string* out) {
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return ThrowLastError(env), false;
  std::string text(length + 1, '\0');
  if (napi_get_value_string_utf8(env, value, &text[0], text.size(), &length) != napi_ok)
    return ThrowLastError(env), false;
  out->assign(text.data(), length);
  return true;
}

// The call's first three arguments and their types (undefined where left
// out; further ones are ignored). False with an exception pending.
inline bool TakeThree(napi_env env, napi_callback_info info, napi_value (&args)[3], napi_valuetype (&types)[3]) {
  size_t count = 3;
  if (napi_get_cb_info(env, info, &count, args, nullptr, nullptr) != napi_ok) return ThrowLastError(env), false;
  for (size_t i = 0; i < 3; ++i) types[i] = napi_undefined;
  for (size_t i = 0; i < count && i < 3; ++i) {
    if (napi_typeof(env, args[i], &types[i]) != napi_ok) return ThrowLastError(env), false;
  }
  return true;
}

// A mute (`is_mute`: a boolean) or a level from 0 to `max_level`, whose
// RangeError reads `range_text`. False with an exception pending.
inline bool TakeLevelOrMute(napi_env env, napi_value value, napi_valuetype type, bool is_mute, double max_level,
                            const char* range_text, double* level, bool* muted) {
  if (is_mute) {
    if (type != napi_boolean || napi_get_value_bool(env, value, muted) != napi_ok) {
      napi_throw_type_error(env, nullptr, "The mute must be a boolean");
      return false;
    }
    return true;
  }
  if (type != napi_number || napi_get_value_double(env, value, level) != napi_ok) {
    napi_throw_type_error(env, nullptr, "The level must be a number");
    return false;
  }
  if (!(*level >= 0 && *level <= max_level)) {
    napi_throw_range_error(env, nullptr, range_text);
    return false;
  }
  return true;
}

// The arguments of a device's set: (id, input, level or mute). `id` must be
// a string (an empty one names no device), `input` a boolean.
struct DeviceArguments {
  std::string id;
  bool input = false;
  bool muted = false;
  double level = 0;
};

inline bool TakeDeviceArguments(napi_env env, napi_callback_info info, bool is_mute, double max_level,
                                const char* range_text, DeviceArguments* out) {
  napi_value args[3];
  napi_valuetype types[3];
  if (!TakeThree(env, info, args, types)) return false;
  if (types[0] != napi_string) {
    napi_throw_type_error(env, nullptr, "The device must be a string");
    return false;
  }
  if (!TakeString(env, args[0], &out->id)) return false;
  if (types[1] != napi_boolean || napi_get_value_bool(env, args[1], &out->input) != napi_ok) {
    napi_throw_type_error(env, nullptr, "Whether the device is an input must be a boolean");
    return false;
  }
  return TakeLevelOrMute(env, args[2], types[2], is_mute, max_level, range_text, &out->level, &out->muted);
}

inline bool TakeChangeArguments(napi_env env, napi_callback_info info, bool is_mute, double max_level,
                                const char* range_text, ChangeArguments* out) {
  napi_value args[3];
  napi_valuetype types[3];
  if (!TakeThree(env, info, args, types)) return false;
  double pid = 0;
  if (types[0] != napi_number || napi_get_value_double(env, args[0], &pid) != napi_ok) {
    napi_throw_type_error(env, nullptr, "The pid must be a number");
    return false;
  }
  if (!(pid >= 0 && pid <= kMaxPid && pid == std::floor(pid))) {
    napi_throw_range_error(env, nullptr, "The pid must be a whole number from 0 to 4294967295");
    return false;
  }
  out->pid = static_cast<uint32_t>(pid);
  if (!TakeLevelOrMute(env, args[1], types[1], is_mute, max_level, range_text, &out->level, &out->muted)) return false;
  out->device_named = types[2] == napi_string;
  if (out->device_named) {
    if (!TakeString(env, args[2], &out->device)) return false;
  } else if (types[2] != napi_undefined && types[2] != napi_null) {
    napi_throw_type_error(env, nullptr, "The device must be a string, null or undefined");
    return false;
  }
  return true;
}

// The arguments after a change's three that name what it reaches: whether
// the app's recording streams are meant (a boolean at `at`), and one stream
// of the app by its id (a string at `at + 1`; null or undefined: every
// one). False with an exception pending.
struct StreamArguments {
  bool input = false;
  bool stream_named = false;
  std::string stream;
};

inline bool TakeStreamArguments(napi_env env, napi_callback_info info, size_t at, StreamArguments* out) {
  size_t count = 8;
  napi_value args[8];
  if (napi_get_cb_info(env, info, &count, args, nullptr, nullptr) != napi_ok) return ThrowLastError(env), false;
  napi_valuetype types[2] = {napi_undefined, napi_undefined};
  for (size_t i = 0; i < 2; ++i) {
    if (at + i < count && napi_typeof(env, args[at + i], &types[i]) != napi_ok) return ThrowLastError(env), false;
  }
  if (types[0] != napi_boolean || napi_get_value_bool(env, args[at], &out->input) != napi_ok) {
    napi_throw_type_error(env, nullptr, "Whether the streams are inputs must be a boolean");
    return false;
  }
  out->stream_named = types[1] == napi_string;
  if (out->stream_named) return TakeString(env, args[at + 1], &out->stream);
  if (types[1] != napi_undefined && types[1] != napi_null) {
    napi_throw_type_error(env, nullptr, "The stream must be a string, null or undefined");
    return false;
  }
  return true;
}

}  // namespace common
}  // namespace mixer_trim
