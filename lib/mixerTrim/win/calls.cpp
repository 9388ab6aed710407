// The Windows engine's raw functions, one row each: the job, its arguments
// and its answer. The answers have the Linux module's shape, so that the
// package's API makes Apps of both alike.
#include "calls.h"

#include <string>
#include <utility>

#include "../common/answers.h"
#include "../common/arguments.h"
#include "../common/limits.h"
#include "text.h"
#include "watch.h"

namespace mixer_trim {
namespace win {
namespace {

// Script text (UTF-8) to UTF-16 units.
std::wstring Utf16(const std::string& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : 3;
    uint32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += static_cast<size_t>(extra) + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

napi_value SystemError(napi_env env, HRESULT status) {
  return common::CodedError(env, common::Code::kSystem, Utf8(StatusText(status)));
}

// The endpoints and their sessions as every engine packs them.
void Split(const std::vector<EndpointEntry>& endpoints, std::vector<common::PackedDevice>* devices,
           std::vector<common::PackedStream>* streams) {
  for (const EndpointEntry& e : endpoints) {
    devices->push_back(common::PackedDevice{Utf8(e.id), Utf8(e.name), e.input, e.is_default, e.has_volume, e.volume,
                                            e.has_mute, e.muted});
    for (const SessionEntry& session : e.sessions) {
      streams->push_back(common::PackedStream{session.pid, Utf8(session.name), Utf8(session.title), devices->back().id,
                                              session.level, session.muted, e.input, Utf8(session.instance),
                                              Utf8(session.display), Utf8(session.path), Utf8(session.icon)});
    }
  }
}

// Packed (common/answers.h; read by lib/answers.js): the endpoints and the
// sessions' apps.
napi_value Packed(napi_env env, const Job& job) {
  std::vector<common::PackedDevice> devices;
  std::vector<common::PackedStream> streams;
  Split(job.endpoints, &devices, &streams);
  return common::MakePacked<common::Pack>(env, devices, streams);
}

// { devices: [{ id, name, kind, isDefault, volume, muted }],
//   streams: [{ id, name, title, device, volume, muted }] }, the streams
// left out for the endpoints alone.
napi_value RawOf(napi_env env, const Job& job, bool with_streams) {
  std::vector<common::PackedDevice> devices;
  std::vector<common::PackedStream> streams;
  Split(job.endpoints, &devices, &streams);
  return common::RawObjects(env, *job.env, common::MakePacked<common::PackFlat>(env, devices, streams), with_streams);
}

napi_value Outputs(napi_env env, const Job& job) { return RawOf(env, job, true); }
napi_value Devices(napi_env env, const Job& job) { return RawOf(env, job, false); }

constexpr auto Count = common::CountOf<Job, &Job::count>;

// getPeaks(what): `what` the sum of 1 (the sessions), 2 (the render
// endpoints) and 4 (the capture ones).
bool TakePeaks(napi_env env, napi_callback_info info, Job* job) {
  size_t count = 1;
  napi_value what;
  napi_valuetype type = napi_undefined;
  double number = 0;
  if (napi_get_cb_info(env, info, &count, &what, nullptr, nullptr) != napi_ok ||
      (count >= 1 && napi_typeof(env, what, &type) != napi_ok))
    return common::ThrowLastError(env), false;
  if (type != napi_number || napi_get_value_double(env, what, &number) != napi_ok || !(number >= 1 && number <= 7) ||
      number != static_cast<int>(number)) {
    napi_throw_range_error(env, nullptr, "What is metered must be a sum of 1 (sessions), 2 (outputs) and 4 (inputs)");
    return false;
  }
  job->peaks = static_cast<int>(number);
  return true;
}

// { streams: [pid, peak, ...], devices: [id, input, peak, ...] }, as the
// Linux module's peak watcher reads.
napi_value PeaksOf(napi_env env, const Job& job) {
  napi_value reading, streams, devices;
  if (napi_create_object(env, &reading) != napi_ok || napi_create_array(env, &streams) != napi_ok ||
      napi_create_array(env, &devices) != napi_ok)
    return nullptr;
  uint32_t at = 0;
  const auto push = [&](napi_value array, napi_value value) {
    return value != nullptr && napi_set_element(env, array, at++, value) == napi_ok;
  };
  const auto number = [&](double n) {
    napi_value value;
    return napi_create_double(env, n, &value) == napi_ok ? value : nullptr;
  };
  for (const PeakReading::Session& session : job.reading.sessions) {
    if (!push(streams, number(session.pid)) || !push(streams, number(session.peak))) return nullptr;
  }
  at = 0;
  for (const PeakReading::Endpoint& endpoint : job.reading.endpoints) {
    napi_value id, input;
    const std::string text = Utf8(endpoint.id);
    if (napi_create_string_utf8(env, text.data(), text.size(), &id) != napi_ok ||
        napi_get_boolean(env, endpoint.input, &input) != napi_ok || !push(devices, id) || !push(devices, input) ||
        !push(devices, number(endpoint.peak)))
      return nullptr;
  }
  if (napi_set_named_property(env, reading, "streams", streams) != napi_ok ||
      napi_set_named_property(env, reading, "devices", devices) != napi_ok)
    return nullptr;
  return reading;
}

// setOutputsVolume's and setOutputsMuted's arguments: a pid, a level from 0
// to 1 or a boolean, and an endpoint id, or null or undefined for every one.
template <bool is_mute>
bool TakeChange(napi_env env, napi_callback_info info, Job* job) {
  common::ChangeArguments taken;
  if (!common::TakeChangeArguments(env, info, is_mute, 1, "The level must be from 0 to 1", &taken)) return false;
  job->change.pid = taken.pid;
  job->change.is_mute = is_mute;
  job->change.muted = taken.muted;
  job->change.level = static_cast<float>(taken.level);
  job->change.every_device = !taken.device_named;
  // An endpoint has an id: an empty one names none, not every endpoint.
  if (taken.device_named) job->change.device = Utf16(taken.device);
  return true;
}

// setStreamsVolume's and setStreamsMuted's: those, then whether the
// capture endpoints' sessions are meant, and one session's instance
// identifier or null.
template <bool is_mute>
bool TakeStreamChange(napi_env env, napi_callback_info info, Job* job) {
  if (!TakeChange<is_mute>(env, info, job)) return false;
  common::StreamArguments taken;
  if (!common::TakeStreamArguments(env, info, 3, &taken)) return false;
  job->change.input = taken.input;
  job->change.one_session = taken.stream_named;
  if (taken.stream_named) job->change.instance = Utf16(taken.stream);
  return true;
}

// setDeviceLevel's and setDeviceMute's arguments: an endpoint id, whether
// it is a capture endpoint, and a level from 0 to 1 or a boolean.
template <bool is_mute>
bool TakeDeviceChange(napi_env env, napi_callback_info info, Job* job) {
  common::DeviceArguments taken;
  if (!common::TakeDeviceArguments(env, info, is_mute, 1, "The level must be from 0 to 1", &taken)) return false;
  job->device_change.id = Utf16(taken.id);
  job->device_change.input = taken.input;
  job->device_change.is_mute = is_mute;
  job->device_change.level = static_cast<float>(taken.level);
  job->device_change.muted = taken.muted;
  return true;
}

// The skeleton's view of this engine (common/calls.h).
struct Engine : common::ThreadEngine<Job, AudioThread> {
  static bool Failed(const Job& job) { return FAILED(job.status); }
  static napi_value ErrorOf(napi_env env, const Job& job) { return SystemError(env, job.status); }
  static napi_value Unstarted(napi_env env) { return SystemError(env, E_OUTOFMEMORY); }
};

using K = Job::Kind;

// getOutputs: every render endpoint and its sessions; getDevices: every
// endpoint alone, { devices }; the change calls answer how many sessions or
// endpoints they set (setStreams*: of a kind, or one session). pack*: the
// same listings packed, for the package's adapter only (packApps: the
// capture endpoints' sessions too). getPeaks: one reading of the meters.
struct Table {
  static constexpr common::Row<Engine> kRows[] = {
      {"getOutputs", "getOutputsAsync", K::kList, nullptr, Outputs},
      {"getDevices", "getDevicesAsync", K::kDevices, nullptr, Devices},
      {"setOutputsVolume", "setOutputsVolumeAsync", K::kChange, TakeChange<false>, Count},
      {"setOutputsMuted", "setOutputsMutedAsync", K::kChange, TakeChange<true>, Count},
      {"setDeviceLevel", "setDeviceLevelAsync", K::kDeviceChange, TakeDeviceChange<false>, Count},
      {"setDeviceMute", "setDeviceMuteAsync", K::kDeviceChange, TakeDeviceChange<true>, Count},
      {"setStreamsVolume", "setStreamsVolumeAsync", K::kChange, TakeStreamChange<false>, Count},
      {"setStreamsMuted", "setStreamsMutedAsync", K::kChange, TakeStreamChange<true>, Count},
      {"packOutputs", "packOutputsAsync", K::kList, nullptr, Packed},
      {"packApps", "packAppsAsync", K::kApps, nullptr, Packed},
      {"packDevices", "packDevicesAsync", K::kDevices, nullptr, Packed},
      {"getPeaks", "getPeaksAsync", K::kPeaks, TakePeaks, PeaksOf},
  };
};

}  // namespace

napi_value CodedError(napi_env env, HRESULT status, bool unsupported) {
  return common::CodedError(env, unsupported ? common::Code::kUnsupported : common::Code::kSystem,
                            Utf8(StatusText(status)));
}

napi_value Init(napi_env env, napi_value exports) {
  std::shared_ptr<EnvState>* held = common::AttachEngine<Engine>(env, "mixer-trim audio");
  if (held == nullptr) return nullptr;
  return common::DefineTable<Table>(env, exports, held, {{"watch", Watch}});
}

}  // namespace win
}  // namespace mixer_trim
