// Control addon for the macOS stand-ins: what the Volume framework saw.
#include <node_api.h>

#include "framework.h"

namespace {

// Lets a test script see the Volume framework's state: Init exports one function, and each call to
// it builds a fresh object holding the live instance count and the messages. A failed Node-API
// call ends the process.
void Check(napi_status status) {
  if (status != napi_ok) napi_fatal_error("darwin control", NAPI_AUTO_LENGTH, "napi call failed", NAPI_AUTO_LENGTH);
}

napi_value Framework(napi_env env, napi_callback_info) {
  napi_value result, live, messages;
  Check(napi_create_object(env, &result));
  Check(napi_create_int64(env, framework::LiveInstances(), &live));
  Check(napi_set_named_property(env, result, "live", live));
  const std::vector<std::string> taken = framework::TakeMessages();
  Check(napi_create_array_with_length(env, taken.size(), &messages));
  for (size_t i = 0; i < taken.size(); ++i) {
    napi_value text;
    // The size is passed, so a message is not cut at a zero byte. Messages keep their order, the
    // first at index 0.
    Check(napi_create_string_utf8(env, taken[i].data(), taken[i].size(), &text));
    Check(napi_set_element(env, messages, i, text));
  }
  Check(napi_set_named_property(env, result, "messages", messages));
  return result;
}

napi_value Init(napi_env env, napi_value exports) {
  napi_value function;
  Check(napi_create_function(env, "framework", NAPI_AUTO_LENGTH, Framework, nullptr, &function));
  Check(napi_set_named_property(env, exports, "framework", function));
  return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, Init)
