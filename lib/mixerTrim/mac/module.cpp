// coreaudio: the macOS engine, on Node-API so that one build loads in every
// Node.js and Electron, and in workers. It lists every audio device with its
// own level and mute, and from macOS 14 the processes that use audio, sets a
// device's level and mute, and watches, all on a thread of its own over Core
// Audio's documented hardware interface. It links CoreAudio and
// CoreFoundation only, so it loads on every Mac. This file only registers
// the exports.
#include <node_api.h>

#include "../common/registration.h"
#include "calls.h"

namespace mixer_trim {
namespace mac {
namespace {

napi_value Init(napi_env env, napi_value exports) {
  std::shared_ptr<EnvState>* held = AttachEnvironment(env);
  if (held == nullptr) return nullptr;
  static const common::Export functions[] = {
      {"getDevices", GetDevices},
      {"getDevicesAsync", GetDevicesAsync},
      {"getProcesses", GetProcesses},
      {"getProcessesAsync", GetProcessesAsync},
      {"setDeviceLevel", SetDeviceLevel},
      {"setDeviceLevelAsync", SetDeviceLevelAsync},
      {"setDeviceMute", SetDeviceMute},
      {"setDeviceMuteAsync", SetDeviceMuteAsync},
      {"watch", Watch},
  };
  return common::DefineExports(env, exports, held, functions);
}

}  // namespace
}  // namespace mac
}  // namespace mixer_trim

NAPI_MODULE(NODE_GYP_MODULE_NAME, mixer_trim::mac::Init)
