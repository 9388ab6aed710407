// pulse: per-application volume on Linux over PulseAudio (and PipeWire's
// PulseAudio server), with the Windows module's script surface:
// getProcesses() lists the playback streams of the default sink as
// { name, value, id }, and setVolume(pid, level) sets the level of every
// stream of that process on it. Beside them: Promise forms that never wait on
// the script thread, and watch(), which reports changes that the server
// announces. This file only registers the exports; see docs/development.md
// for where each concern lives.
#include <node_api.h>

#include "calls.h"
#include "watch.h"

namespace mixer_trim {
namespace {

napi_value Init(napi_env env, napi_value exports) {
  std::shared_ptr<EnvState>* held = AttachEnvironment(env);
  if (held == nullptr) return nullptr;
  napi_value max_volume;
  THROW_IF_FAILED(env, napi_create_double(env, MaxVolume(), &max_volume));
  // Plain data properties, the Windows module's two first and in its order.
  const auto plain = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  const napi_property_descriptor functions[] = {
      {"setVolume", nullptr, SetVolume, nullptr, nullptr, nullptr, plain, held},
      {"getProcesses", nullptr, GetProcesses, nullptr, nullptr, nullptr, plain, held},
      {"setVolumeSync", nullptr, SetVolumeSync, nullptr, nullptr, nullptr, plain, held},
      {"getProcessesAsync", nullptr, GetProcessesAsync, nullptr, nullptr, nullptr, plain, held},
      {"setVolumeAsync", nullptr, SetVolumeAsync, nullptr, nullptr, nullptr, plain, held},
      {"watch", nullptr, Watch, nullptr, nullptr, nullptr, plain, held},
      {"getOutputs", nullptr, GetOutputs, nullptr, nullptr, nullptr, plain, held},
      {"getOutputsAsync", nullptr, GetOutputsAsync, nullptr, nullptr, nullptr, plain, held},
      {"setOutputsVolume", nullptr, SetOutputsVolume, nullptr, nullptr, nullptr, plain, held},
      {"setOutputsVolumeAsync", nullptr, SetOutputsVolumeAsync, nullptr, nullptr, nullptr, plain, held},
      {"setOutputsMuted", nullptr, SetOutputsMuted, nullptr, nullptr, nullptr, plain, held},
      {"setOutputsMutedAsync", nullptr, SetOutputsMutedAsync, nullptr, nullptr, nullptr, plain, held},
      {"maxVolume", nullptr, nullptr, nullptr, nullptr, max_volume, napi_enumerable, nullptr},
  };
  THROW_IF_FAILED(env, napi_define_properties(env, exports, sizeof functions / sizeof functions[0], functions));
  return exports;
}

}  // namespace
}  // namespace mixer_trim

NAPI_MODULE(NODE_GYP_MODULE_NAME, mixer_trim::Init)
