// winaudio: the Windows engine, on Node-API so that one build loads in every
// Node.js and Electron, and in workers. It lists every active render
// endpoint and the sessions on each, and sets the level or the mute of a
// process's sessions, all on a thread of its own in the multithreaded
// apartment; the package's API is built on it, and mixerTrim keeps the raw
// functions. This file only registers the exports.
#include <node_api.h>

#include "../common/registration.h"
#include "calls.h"
#include "watch.h"

namespace mixer_trim {
namespace win {
namespace {

napi_value Init(napi_env env, napi_value exports) {
  std::shared_ptr<EnvState>* held = AttachEnvironment(env);
  if (held == nullptr) return nullptr;
  static const common::Export functions[] = {
      {"getOutputs", GetOutputs},
      {"getOutputsAsync", GetOutputsAsync},
      {"getDevices", GetDevices},
      {"getDevicesAsync", GetDevicesAsync},
      {"setOutputsVolume", SetOutputsVolume},
      {"setOutputsVolumeAsync", SetOutputsVolumeAsync},
      {"setOutputsMuted", SetOutputsMuted},
      {"setOutputsMutedAsync", SetOutputsMutedAsync},
      {"setDeviceLevel", SetDeviceVolume},
      {"setDeviceLevelAsync", SetDeviceVolumeAsync},
      {"setDeviceMute", SetDeviceMuted},
      {"setDeviceMuteAsync", SetDeviceMutedAsync},
      {"watch", Watch},
  };
  return common::DefineExports(env, exports, held, functions);
}

}  // namespace
}  // namespace win
}  // namespace mixer_trim

NAPI_MODULE(NODE_GYP_MODULE_NAME, mixer_trim::win::Init)
