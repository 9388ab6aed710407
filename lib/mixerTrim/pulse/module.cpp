// pulse: per-application volume on Linux over PulseAudio (and PipeWire's
// PulseAudio server), with the Windows module's script surface:
// getProcesses() lists the playback streams of the default sink as
// { name, value, id }, and setVolume(pid, level) sets the level of every
// stream of that process on it. Beside them: Promise forms that never wait on
// the script thread, and watch(), which reports changes that the server
// announces. This file only registers the exports; see docs/development.md
// for where each concern lives.
#include <node_api.h>

#include "../common/registration.h"
#include "calls.h"
#include "watch.h"

namespace mixer_trim {
namespace {

napi_value Init(napi_env env, napi_value exports) {
  std::shared_ptr<EnvState>* held = AttachEnvironment(env);
  if (held == nullptr) return nullptr;
  // The Windows module's two first and in its order.
  static const common::Export functions[] = {
      {"setVolume", SetVolume},
      {"getProcesses", GetProcesses},
      {"setVolumeSync", SetVolumeSync},
      {"getProcessesAsync", GetProcessesAsync},
      {"setVolumeAsync", SetVolumeAsync},
      {"watch", Watch},
      {"getOutputs", GetOutputs},
      {"getOutputsAsync", GetOutputsAsync},
      {"setOutputsVolume", SetOutputsVolume},
      {"setOutputsVolumeAsync", SetOutputsVolumeAsync},
      {"setOutputsMuted", SetOutputsMuted},
      {"setOutputsMutedAsync", SetOutputsMutedAsync},
      {"getDevices", GetDevices},
      {"getDevicesAsync", GetDevicesAsync},
      {"setDeviceLevel", SetDeviceVolume},
      {"setDeviceLevelAsync", SetDeviceVolumeAsync},
      {"setDeviceMute", SetDeviceMuted},
      {"setDeviceMuteAsync", SetDeviceMutedAsync},
  };
  if (common::DefineExports(env, exports, held, functions) == nullptr) return nullptr;
  napi_value max_volume;
  THROW_IF_FAILED(env, napi_create_double(env, MaxVolume(), &max_volume));
  const napi_property_descriptor constant = {"maxVolume", nullptr,    nullptr,         nullptr,
                                             nullptr,     max_volume, napi_enumerable, nullptr};
  THROW_IF_FAILED(env, napi_define_properties(env, exports, 1, &constant));
  return exports;
}

}  // namespace
}  // namespace mixer_trim

NAPI_MODULE(NODE_GYP_MODULE_NAME, mixer_trim::Init)
