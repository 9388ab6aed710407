// Setting an answer object's fields, for both Node-API engines: each false
// when Node-API fails.
#pragma once

#include <node_api.h>

#include <string>

namespace mixer_trim {
namespace common {

inline bool SetString(napi_env env, napi_value object, const char* key, const std::string& text) {
  napi_value value;
  return napi_create_string_utf8(env, text.data(), text.size(), &value) == napi_ok &&
         napi_set_named_property(env, object, key, value) == napi_ok;
}

inline bool SetBoolean(napi_env env, napi_value object, const char* key, bool flag) {
  napi_value value;
  return napi_get_boolean(env, flag, &value) == napi_ok && napi_set_named_property(env, object, key, value) == napi_ok;
}

inline bool SetNumber(napi_env env, napi_value object, const char* key, double number) {
  napi_value value;
  return napi_create_double(env, number, &value) == napi_ok &&
         napi_set_named_property(env, object, key, value) == napi_ok;
}

}  // namespace common
}  // namespace mixer_trim
