// winaudio: the Windows engine, on Node-API so that one build loads in every
// Node.js and Electron, and in workers. It lists every active render
// endpoint and the sessions on each, and sets the level or the mute of a
// process's sessions, all on a thread of its own in the multithreaded
// apartment; the package's API is built on it, and mixerTrim keeps the raw
// functions. This file only registers the exports.
#include <node_api.h>

#include "calls.h"
#include "watch.h"

namespace mixer_trim {
namespace win {
namespace {

napi_value Init(napi_env env, napi_value exports) {
  std::shared_ptr<EnvState>* held = AttachEnvironment(env);
  if (held == nullptr) return nullptr;
  const auto plain = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  const napi_property_descriptor functions[] = {
      {"getOutputs", nullptr, GetOutputs, nullptr, nullptr, nullptr, plain, held},
      {"getOutputsAsync", nullptr, GetOutputsAsync, nullptr, nullptr, nullptr, plain, held},
      {"getDevices", nullptr, GetDevices, nullptr, nullptr, nullptr, plain, held},
      {"getDevicesAsync", nullptr, GetDevicesAsync, nullptr, nullptr, nullptr, plain, held},
      {"setOutputsVolume", nullptr, SetOutputsVolume, nullptr, nullptr, nullptr, plain, held},
      {"setOutputsVolumeAsync", nullptr, SetOutputsVolumeAsync, nullptr, nullptr, nullptr, plain, held},
      {"setOutputsMuted", nullptr, SetOutputsMuted, nullptr, nullptr, nullptr, plain, held},
      {"setOutputsMutedAsync", nullptr, SetOutputsMutedAsync, nullptr, nullptr, nullptr, plain, held},
      {"watch", nullptr, Watch, nullptr, nullptr, nullptr, plain, held},
  };
  if (napi_define_properties(env, exports, sizeof functions / sizeof functions[0], functions) != napi_ok)
    return nullptr;
  return exports;
}

}  // namespace
}  // namespace win
}  // namespace mixer_trim

NAPI_MODULE(NODE_GYP_MODULE_NAME, mixer_trim::win::Init)
