// The one maker of coded errors for every Node-API engine: a code from the
// package's registry (lib/errors.js, checked against this list by a test)
// and the system's own text. An engine gives its system's status text and
// which code it is; nothing else makes an Error.
#pragma once

#include <node_api.h>

#include <string>

namespace mixer_trim {
namespace common {

// The codes a script sees, as lib/errors.js lists them.
enum class Code { kSystem, kTimeout, kNoServer, kUnsupported };

inline const char* CodeText(Code code) {
  switch (code) {
    case Code::kTimeout:
      return "ERR_MIXER_TRIM_TIMEOUT";
    case Code::kNoServer:
      return "ERR_MIXER_TRIM_NO_SERVER";
    case Code::kUnsupported:
      return "ERR_MIXER_TRIM_UNSUPPORTED";
    case Code::kSystem:
      break;
  }
  return "ERR_MIXER_TRIM_SYSTEM";
}

// An Error whose message is `text` and whose `code` is `code`; null when
// Node-API fails.
inline napi_value CodedError(napi_env env, Code code, const std::string& text) {
  napi_value code_value, message, result;
  if (napi_create_string_utf8(env, CodeText(code), NAPI_AUTO_LENGTH, &code_value) != napi_ok ||
      napi_create_string_utf8(env, text.data(), text.size(), &message) != napi_ok ||
      napi_create_error(env, code_value, message, &result) != napi_ok)
    return nullptr;
  return result;
}

// A call that waited past its limit.
inline napi_value TimeoutError(napi_env env) { return CodedError(env, Code::kTimeout, "Timeout"); }

// Throws `error` (made by CodedError) unless it could not be made, in which
// case Node-API's own failure is thrown; answers null for the callback.
inline napi_value Throw(napi_env env, napi_value error) {
  if (error == nullptr || napi_throw(env, error) != napi_ok) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (!pending) napi_throw_error(env, nullptr, "Node-API call failed");
  }
  return nullptr;
}

}  // namespace common
}  // namespace mixer_trim
