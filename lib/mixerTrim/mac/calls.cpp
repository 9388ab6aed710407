// The macOS engine's raw functions, one row each: the job, its arguments
// and its answer.
#include "calls.h"

#include <string>
#include <utility>

#include "../common/answers.h"
#include "../common/arguments.h"
#include "../common/limits.h"
#include "../common/watch_handle.h"

namespace mixer_trim {
namespace mac {
namespace {

napi_value Unstarted(napi_env env) { return StatusError(env, kAudioHardwareUnspecifiedError); }

std::vector<common::PackedDevice> DevicesOf(const Job& job) {
  std::vector<common::PackedDevice> devices;
  for (const DeviceEntry& e : job.devices)
    devices.push_back(
        common::PackedDevice{e.uid, e.name, e.input, e.is_default, e.has_volume, e.volume, e.has_mute, e.muted});
  return devices;
}

// { devices: [{ id, name, kind, isDefault, volume, muted }] }
napi_value Devices(napi_env env, const Job& job) {
  return common::RawObjects(env, *job.env, common::MakePacked<common::PackFlat>(env, DevicesOf(job)), false);
}

// The devices packed (common/answers.h; read by lib/answers.js), with no streams.
napi_value PackedDevices(napi_env env, const Job& job) { return common::MakePacked<common::Pack>(env, DevicesOf(job)); }

// { supported, processes: [{ pid, bundle, running, devices, runningInput,
// inputs }] }: `running` and `devices` for what it plays, `runningInput`
// and `inputs` for what it records.
napi_value Processes(napi_env env, const Job& job) {
  common::Shape<6> p;
  napi_value result, processes, supported;
  if (!p.Begin(env, {"pid", "bundle", "running", "devices", "runningInput", "inputs"})) return ThrowLastError(env);
  THROW_IF_FAILED(env, napi_create_object(env, &result));
  THROW_IF_FAILED(env, napi_get_boolean(env, job.supported, &supported));
  THROW_IF_FAILED(env, napi_set_named_property(env, result, "supported", supported));
  THROW_IF_FAILED(env, napi_create_array_with_length(env, job.processes.size(), &processes));
  auto uids = [&](const std::vector<std::string>& from) -> napi_value {
    napi_value list;
    if (napi_create_array_with_length(env, from.size(), &list) != napi_ok) return nullptr;
    for (size_t k = 0; k < from.size(); ++k) {
      napi_value uid = p.String(from[k]);
      if (uid == nullptr || napi_set_element(env, list, static_cast<uint32_t>(k), uid) != napi_ok) return nullptr;
    }
    return list;
  };
  for (size_t i = 0; i < job.processes.size(); ++i) {
    const ProcessEntry& e = job.processes[i];
    napi_value devices = uids(e.devices), inputs = uids(e.inputs);
    if (devices == nullptr || inputs == nullptr) return ThrowLastError(env);
    napi_value process = p.Make(
        {p.Number(e.pid), p.String(e.bundle), p.Boolean(e.running), devices, p.Boolean(e.running_input), inputs});
    if (process == nullptr) return ThrowLastError(env);
    THROW_IF_FAILED(env, napi_set_element(env, processes, static_cast<uint32_t>(i), process));
  }
  THROW_IF_FAILED(env, napi_set_named_property(env, result, "processes", processes));
  return result;
}

constexpr auto Count = common::CountOf<Job, &Job::count>;

// setDeviceLevel's and setDeviceMute's arguments: a device's UID, whether
// it is an input, and a level from 0 to 1 or a boolean.
template <bool is_mute>
bool TakeDeviceChange(napi_env env, napi_callback_info info, Job* job) {
  common::DeviceArguments taken;
  if (!common::TakeDeviceArguments(env, info, is_mute, 1, "The level must be from 0 to 1", &taken)) return false;
  job->change = DeviceChange{taken.id, taken.input, is_mute, static_cast<float>(taken.level), taken.muted};
  return true;
}

// setDefaultDevice's arguments: a device's UID and whether it is an input.
bool TakeDefault(napi_env env, napi_callback_info info, Job* job) {
  napi_value args[3];
  napi_valuetype types[3];
  if (!common::TakeThree(env, info, args, types)) return false;
  if (types[0] != napi_string) {
    napi_throw_type_error(env, nullptr, "The device must be a string");
    return false;
  }
  if (!common::TakeString(env, args[0], &job->change.uid)) return false;
  if (types[1] != napi_boolean || napi_get_value_bool(env, args[1], &job->change.input) != napi_ok) {
    napi_throw_type_error(env, nullptr, "Whether the device is an input must be a boolean");
    return false;
  }
  return true;
}

// The skeleton's view of this engine (common/calls.h).
struct Engine : common::ThreadEngine<Job, AudioThread> {
  static bool Failed(const Job& job) { return job.status != kAudioHardwareNoError; }
  static napi_value ErrorOf(napi_env env, const Job& job) { return StatusError(env, job.status); }
  static napi_value Unstarted(napi_env env) { return mac::Unstarted(env); }
};

using K = Job::Kind;

// getDevices: { devices }, the outputs first, `id` the device's UID;
// getProcesses: the processes that use audio from macOS 14 (`supported`
// false before); the sets answer how many devices they set (0 or 1), as
// setDefaultDevice does.
// packDevices: the devices packed, for the package's adapter only.
struct Table {
  static constexpr common::Row<Engine> kRows[] = {
      {"getDevices", "getDevicesAsync", K::kDevices, nullptr, Devices},
      {"getProcesses", "getProcessesAsync", K::kProcesses, nullptr, Processes},
      {"setDeviceLevel", "setDeviceLevelAsync", K::kDeviceChange, TakeDeviceChange<false>, Count},
      {"setDeviceMute", "setDeviceMuteAsync", K::kDeviceChange, TakeDeviceChange<true>, Count},
      {"setDefault", "setDefaultAsync", K::kDefault, TakeDefault, Count},
      {"packDevices", "packDevicesAsync", K::kDevices, nullptr, PackedDevices},
  };
};

napi_value ErrorOf(napi_env env, const Event& event) { return StatusError(env, event.status); }

// watch(listener[, persistent]): listener(null) on every change the listeners
// hear, and once when the watch starts.
napi_value Watch(napi_env env, napi_callback_info info) {
  // Unstarted supplies the error for a watch whose thread does not start, the case in which
  // AudioThread::Watch returns false.
  return common::WatchFromScript<AudioThread, Watcher, Event, ErrorOf, 2>(env, info, nullptr, Unstarted);
}

}  // namespace

napi_value StatusError(napi_env env, OSStatus status) {
  return common::CodedError(env, common::Code::kSystem, StatusText(status));
}

napi_value Init(napi_env env, napi_value exports) {
  std::shared_ptr<EnvState>* held = common::AttachEngine<Engine>(env, "mixer-trim core audio");
  if (held == nullptr) return nullptr;
  return common::DefineTable<Table>(env, exports, held, {{"watch", Watch}});
}

}  // namespace mac
}  // namespace mixer_trim
