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
  size_t count = 3;
  napi_value args[3];
  if (napi_get_cb_info(env, info, &count, args, nullptr, nullptr) != napi_ok) return ThrowLastError(env), false;
  napi_valuetype types[3] = {napi_undefined, napi_undefined, napi_undefined};
  for (size_t i = 0; i < count && i < 3; ++i) {
    if (napi_typeof(env, args[i], &types[i]) != napi_ok) return ThrowLastError(env), false;
  }
  if (types[0] != napi_string) {
    napi_throw_type_error(env, nullptr, "The device must be a string");
    return false;
  }
  if (!TakeString(env, args[0], &out->id)) return false;
  if (types[1] != napi_boolean || napi_get_value_bool(env, args[1], &out->input) != napi_ok) {
    napi_throw_type_error(env, nullptr, "Whether the device is an input must be a boolean");
    return false;
  }
  if (is_mute) {
    if (types[2] != napi_boolean || napi_get_value_bool(env, args[2], &out->muted) != napi_ok) {
      napi_throw_type_error(env, nullptr, "The mute must be a boolean");
      return false;
    }
    return true;
  }
  if (types[2] != napi_number || napi_get_value_double(env, args[2], &out->level) != napi_ok) {
    napi_throw_type_error(env, nullptr, "The level must be a number");
    return false;
  }
  if (!(out->level >= 0 && out->level <= max_level)) {
    napi_throw_range_error(env, nullptr, range_text);
    return false;
  }
  return true;
}

inline bool TakeChangeArguments(napi_env env, napi_callback_info info, bool is_mute, double max_level,
                                const char* range_text, ChangeArguments* out) {
  size_t count = 3;
  napi_value args[3];
  if (napi_get_cb_info(env, info, &count, args, nullptr, nullptr) != napi_ok) return ThrowLastError(env), false;
  napi_valuetype types[3] = {napi_undefined, napi_undefined, napi_undefined};
  for (size_t i = 0; i < count && i < 3; ++i) {
    if (napi_typeof(env, args[i], &types[i]) != napi_ok) return ThrowLastError(env), false;
  }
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
  if (is_mute) {
    if (types[1] != napi_boolean || napi_get_value_bool(env, args[1], &out->muted) != napi_ok) {
      napi_throw_type_error(env, nullptr, "The mute must be a boolean");
      return false;
    }
  } else {
    if (types[1] != napi_number || napi_get_value_double(env, args[1], &out->level) != napi_ok) {
      napi_throw_type_error(env, nullptr, "The level must be a number");
      return false;
    }
    if (!(out->level >= 0 && out->level <= max_level)) {
      napi_throw_range_error(env, nullptr, range_text);
      return false;
    }
  }
  out->device_named = types[2] == napi_string;
  if (out->device_named) {
    if (!TakeString(env, args[2], &out->device)) return false;
  } else if (types[2] != napi_undefined && types[2] != napi_null) {
    napi_throw_type_error(env, nullptr, "The device must be a string, null or undefined");
    return false;
  }
  return true;
}

}  // namespace common
}  // namespace mixer_trim
