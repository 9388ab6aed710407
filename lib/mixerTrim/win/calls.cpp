// The Windows engine's calls: arguments checked, a job handed to the audio
// thread, and its answer as a value, a thrown error or a settled Promise.
// The answers have the Linux module's shape, so that the package's API makes
// Apps of both alike.
#include "calls.h"

#include <string>
#include <utility>

#include "../common/arguments.h"
#include "../common/limits.h"
#include "../common/values.h"
#include "text.h"

namespace mixer_trim {
namespace win {
namespace {

// A synchronous call waits no longer for the audio service; the package
// gives the Promise forms the same limit.
constexpr std::chrono::milliseconds kServiceTimeout = common::kCallTimeout;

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

napi_value MakeError(napi_env env, const char* code_text, const std::string& text) {
  napi_value code, message, result;
  if (napi_create_string_utf8(env, code_text, NAPI_AUTO_LENGTH, &code) != napi_ok ||
      napi_create_string_utf8(env, text.data(), text.size(), &message) != napi_ok ||
      napi_create_error(env, code, message, &result) != napi_ok)
    return nullptr;
  return result;
}

napi_value SystemError(napi_env env, HRESULT status, bool timeout) {
  return timeout ? MakeError(env, "ERR_MIXER_TRIM_TIMEOUT", "Timeout")
                 : MakeError(env, "ERR_MIXER_TRIM_SYSTEM", Utf8(StatusText(status)));
}

using common::SetBoolean;
using common::SetNumber;

// The system's UTF-16 text as the script's.
bool SetString(napi_env env, napi_value object, const char* key, const std::wstring& text) {
  return common::SetString(env, object, key, Utf8(text));
}

// A level or a mute where the endpoint has one, else null.
bool SetOptional(napi_env env, napi_value object, const char* key, bool has, bool is_number, double value) {
  napi_value result;
  napi_status status = !has        ? napi_get_null(env, &result)
                       : is_number ? napi_create_double(env, value, &result)
                                   : napi_get_boolean(env, value != 0, &result);
  return status == napi_ok && napi_set_named_property(env, object, key, result) == napi_ok;
}

// { devices: [{ id, name, kind, isDefault, volume, muted }],
//   streams: [{ id, name, title, device, volume, muted }] }
napi_value OutputsOf(napi_env env, const std::vector<EndpointEntry>& endpoints, bool with_streams) {
  napi_value result, devices, streams;
  THROW_IF_FAILED(env, napi_create_object(env, &result));
  THROW_IF_FAILED(env, napi_create_array(env, &devices));
  THROW_IF_FAILED(env, napi_create_array(env, &streams));
  uint32_t stream_count = 0;
  for (uint32_t i = 0; i < endpoints.size(); ++i) {
    const EndpointEntry& endpoint = endpoints[i];
    napi_value device;
    THROW_IF_FAILED(env, napi_create_object(env, &device));
    if (!SetString(env, device, "id", endpoint.id) || !SetString(env, device, "name", endpoint.name) ||
        !common::SetString(env, device, "kind", endpoint.input ? "input" : "output") ||
        !SetBoolean(env, device, "isDefault", endpoint.is_default) ||
        !SetOptional(env, device, "volume", endpoint.has_volume, true, endpoint.volume) ||
        !SetOptional(env, device, "muted", endpoint.has_mute, false, endpoint.muted ? 1 : 0))
      return ThrowLastError(env);
    THROW_IF_FAILED(env, napi_set_element(env, devices, i, device));
    for (const SessionEntry& session : endpoint.sessions) {
      napi_value stream;
      THROW_IF_FAILED(env, napi_create_object(env, &stream));
      if (!SetNumber(env, stream, "id", session.pid) || !SetString(env, stream, "name", session.name) ||
          !SetString(env, stream, "title", session.title) || !SetString(env, stream, "device", endpoint.id) ||
          !SetNumber(env, stream, "volume", session.level) || !SetBoolean(env, stream, "muted", session.muted))
        return ThrowLastError(env);
      THROW_IF_FAILED(env, napi_set_element(env, streams, stream_count++, stream));
    }
  }
  THROW_IF_FAILED(env, napi_set_named_property(env, result, "devices", devices));
  if (with_streams) THROW_IF_FAILED(env, napi_set_named_property(env, result, "streams", streams));
  return result;
}

napi_value ResultOf(napi_env env, const Job& job) {
  // The endpoints alone: their answer has no streams.
  if (job.kind == Job::Kind::kList || job.kind == Job::Kind::kDevices)
    return OutputsOf(env, job.endpoints, job.kind == Job::Kind::kList);
  napi_value count;
  THROW_IF_FAILED(env, napi_create_uint32(env, job.count, &count));
  return count;
}

// setOutputsVolume's and setOutputsMuted's arguments: a pid, a level from 0
// to 1 or a boolean, and an endpoint id, or null or undefined for every one.
bool TakeChange(napi_env env, napi_callback_info info, bool is_mute, Job* job) {
  common::ChangeArguments taken;
  if (!common::TakeChangeArguments(env, info, is_mute, 1, "The level must be from 0 to 1", &taken)) return false;
  job->kind = Job::Kind::kChange;
  job->change.pid = taken.pid;
  job->change.is_mute = is_mute;
  job->change.muted = taken.muted;
  job->change.level = static_cast<float>(taken.level);
  job->change.every_device = !taken.device_named;
  // An endpoint has an id: an empty one names none, not every endpoint.
  if (taken.device_named) job->change.device = Utf16(taken.device);
  return true;
}

// setDeviceVolume's and setDeviceMuted's arguments: an endpoint id, whether
// it is a capture endpoint, and a level from 0 to 1 or a boolean.
bool TakeDeviceChange(napi_env env, napi_callback_info info, bool is_mute, Job* job) {
  common::DeviceArguments taken;
  if (!common::TakeDeviceArguments(env, info, is_mute, 1, "The level must be from 0 to 1", &taken)) return false;
  job->kind = Job::Kind::kDeviceChange;
  job->device_change.id = Utf16(taken.id);
  job->device_change.input = taken.input;
  job->device_change.is_mute = is_mute;
  job->device_change.level = static_cast<float>(taken.level);
  job->device_change.muted = taken.muted;
  return true;
}

// Runs a job on the audio thread and waits for its answer, at most the timeout.
napi_value Call(napi_env env, Job* job) {
  bool started = false;
  // One left waiting is deleted by the thread when the service answers at last.
  std::unique_ptr<Job> owned = common::SubmitAndWait<AudioThread>(job, kServiceTimeout, &started);
  if (!owned) {
    napi_throw(env, started ? SystemError(env, S_OK, true) : SystemError(env, E_OUTOFMEMORY, false));
    return nullptr;
  }
  if (FAILED(owned->status)) {
    napi_throw(env, SystemError(env, owned->status, false));
    return nullptr;
  }
  return ResultOf(env, *owned);
}

// What an asynchronous call asks the audio thread for.
enum class Request { kDevices, kList, kLevel, kMute, kDeviceLevel, kDeviceMute };

napi_value CallAsync(napi_env env, napi_callback_info info, Request request) {
  void* data = nullptr;
  THROW_IF_FAILED(env, napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data));
  const std::shared_ptr<EnvState>& state = *static_cast<std::shared_ptr<EnvState>*>(data);
  std::unique_ptr<Job> job(new Job());
  job->kind = request == Request::kDevices ? Job::Kind::kDevices : Job::Kind::kList;
  // A change's kind is set as its arguments are taken.
  napi_value promise;
  THROW_IF_FAILED(env, napi_create_promise(env, &job->deferred, &promise));
  const bool change = request == Request::kLevel || request == Request::kMute;
  if (change && !TakeChange(env, info, request == Request::kMute, job.get()))
    return common::RejectWithPending(env, job->deferred, promise);
  const bool device_change = request == Request::kDeviceLevel || request == Request::kDeviceMute;
  if (device_change && !TakeDeviceChange(env, info, request == Request::kDeviceMute, job.get()))
    return common::RejectWithPending(env, job->deferred, promise);
  return common::SubmitForPromise<AudioThread>(env, state, std::move(job), promise,
                                               [](napi_env env) { return SystemError(env, E_OUTOFMEMORY, false); });
}

// How a finished job settles its Promise.
bool JobFailed(const Job& job) { return FAILED(job.status); }
napi_value JobError(napi_env env, const Job& job) { return SystemError(env, job.status, false); }

}  // namespace

napi_value CodedError(napi_env env, HRESULT status, bool unsupported) {
  return MakeError(env, unsupported ? "ERR_MIXER_TRIM_UNSUPPORTED" : "ERR_MIXER_TRIM_SYSTEM", Utf8(StatusText(status)));
}

std::shared_ptr<EnvState>* AttachEnvironment(napi_env env) {
  return common::Environment<AudioThread>::Attach(env, "mixer-trim audio",
                                                  common::Settle<Job, JobFailed, JobError, ResultOf>);
}

napi_value GetOutputs(napi_env env, napi_callback_info) {
  Job* job = new Job();
  job->kind = Job::Kind::kList;
  return Call(env, job);
}

napi_value GetOutputsAsync(napi_env env, napi_callback_info info) { return CallAsync(env, info, Request::kList); }

napi_value GetDevices(napi_env env, napi_callback_info) {
  Job* job = new Job();
  job->kind = Job::Kind::kDevices;
  return Call(env, job);
}

napi_value GetDevicesAsync(napi_env env, napi_callback_info info) { return CallAsync(env, info, Request::kDevices); }

napi_value SetOutputsVolume(napi_env env, napi_callback_info info) {
  std::unique_ptr<Job> job(new Job());
  if (!TakeChange(env, info, false, job.get())) return nullptr;
  return Call(env, job.release());
}

napi_value SetOutputsVolumeAsync(napi_env env, napi_callback_info info) {
  return CallAsync(env, info, Request::kLevel);
}

napi_value SetOutputsMuted(napi_env env, napi_callback_info info) {
  std::unique_ptr<Job> job(new Job());
  if (!TakeChange(env, info, true, job.get())) return nullptr;
  return Call(env, job.release());
}

napi_value SetOutputsMutedAsync(napi_env env, napi_callback_info info) { return CallAsync(env, info, Request::kMute); }

napi_value SetDeviceVolume(napi_env env, napi_callback_info info) {
  std::unique_ptr<Job> job(new Job());
  if (!TakeDeviceChange(env, info, false, job.get())) return nullptr;
  return Call(env, job.release());
}

napi_value SetDeviceVolumeAsync(napi_env env, napi_callback_info info) {
  return CallAsync(env, info, Request::kDeviceLevel);
}

napi_value SetDeviceMuted(napi_env env, napi_callback_info info) {
  std::unique_ptr<Job> job(new Job());
  if (!TakeDeviceChange(env, info, true, job.get())) return nullptr;
  return Call(env, job.release());
}

napi_value SetDeviceMutedAsync(napi_env env, napi_callback_info info) {
  return CallAsync(env, info, Request::kDeviceMute);
}

}  // namespace win
}  // namespace mixer_trim
