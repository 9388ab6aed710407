// The macOS engine's calls: arguments checked, a job handed to the engine's
// thread, and its answer as a value, a thrown error or a settled Promise.
#include "calls.h"

#include <string>
#include <utility>

#include "../common/arguments.h"
#include "../common/limits.h"
#include "../common/values.h"
#include "../common/watch_handle.h"

namespace mixer_trim {
namespace mac {
namespace {

// Turns script calls into jobs for the engine's thread and finished jobs into script values. A
// synchronous call goes through Call, which blocks until the job is back or the limit has passed,
// then throws or returns. An asynchronous one goes through CallAsync, which makes the Promise
// first and leaves the settling to the function bound in AttachEnvironment. Both ways end in
// ResultOf for a success and StatusError for a failed status, so the two forms of a call give the
// same values and errors.
napi_value MakeError(napi_env env, const char* code_text, const std::string& text) {
  napi_value code, message, result;
  if (napi_create_string_utf8(env, code_text, NAPI_AUTO_LENGTH, &code) != napi_ok ||
      napi_create_string_utf8(env, text.data(), text.size(), &message) != napi_ok ||
      napi_create_error(env, code, message, &result) != napi_ok)
    return nullptr;
  return result;
}

napi_value Timeout(napi_env env) { return MakeError(env, "ERR_MIXER_TRIM_TIMEOUT", "Timeout"); }

using common::SetBoolean;
using common::SetNumber;
using common::SetString;

// The key is set either way, with null for a missing value, so a script can tell a device without
// a level from one at 0.
bool SetOptional(napi_env env, napi_value object, const char* key, bool has, napi_value value) {
  napi_value null;
  if (!has && napi_get_null(env, &null) != napi_ok) return false;
  return napi_set_named_property(env, object, key, has ? value : null) == napi_ok;
}

napi_value DevicesOf(napi_env env, const std::vector<DeviceEntry>& entries) {
  napi_value result, devices;
  THROW_IF_FAILED(env, napi_create_object(env, &result));
  THROW_IF_FAILED(env, napi_create_array_with_length(env, entries.size(), &devices));
  for (size_t i = 0; i < entries.size(); ++i) {
    const DeviceEntry& d = entries[i];
    napi_value device, volume, muted;
    THROW_IF_FAILED(env, napi_create_object(env, &device));
    // The level is a float widened to a double, so a device at 0.3 reads as 0.30000001192092896 in
    // the script. Without a level this value is made all the same, and SetOptional then puts null
    // in its place.
    THROW_IF_FAILED(env, napi_create_double(env, d.volume, &volume));
    THROW_IF_FAILED(env, napi_get_boolean(env, d.muted, &muted));
    if (!SetString(env, device, "id", d.uid) || !SetString(env, device, "name", d.name) ||
        !SetString(env, device, "kind", d.input ? "input" : "output") ||
        !SetBoolean(env, device, "isDefault", d.is_default) ||
        !SetOptional(env, device, "volume", d.has_volume, volume) ||
        !SetOptional(env, device, "muted", d.has_mute, muted))
      return ThrowLastError(env);
    THROW_IF_FAILED(env, napi_set_element(env, devices, static_cast<uint32_t>(i), device));
  }
  THROW_IF_FAILED(env, napi_set_named_property(env, result, "devices", devices));
  return result;
}

// Where process objects are not supported the job's list stays empty, so the script still gets a
// `processes` array, of length 0, beside `supported: false`.
napi_value ProcessesOf(napi_env env, const Job& job) {
  napi_value result, processes;
  THROW_IF_FAILED(env, napi_create_object(env, &result));
  if (!SetBoolean(env, result, "supported", job.supported)) return ThrowLastError(env);
  THROW_IF_FAILED(env, napi_create_array_with_length(env, job.processes.size(), &processes));
  for (size_t i = 0; i < job.processes.size(); ++i) {
    const ProcessEntry& p = job.processes[i];
    napi_value process, devices;
    THROW_IF_FAILED(env, napi_create_object(env, &process));
    THROW_IF_FAILED(env, napi_create_array_with_length(env, p.devices.size(), &devices));
    for (size_t k = 0; k < p.devices.size(); ++k) {
      napi_value uid;
      THROW_IF_FAILED(env, napi_create_string_utf8(env, p.devices[k].data(), p.devices[k].size(), &uid));
      THROW_IF_FAILED(env, napi_set_element(env, devices, static_cast<uint32_t>(k), uid));
    }
    if (!SetNumber(env, process, "pid", p.pid) || !SetString(env, process, "bundle", p.bundle) ||
        !SetBoolean(env, process, "running", p.running))
      return ThrowLastError(env);
    THROW_IF_FAILED(env, napi_set_named_property(env, process, "devices", devices));
    THROW_IF_FAILED(env, napi_set_element(env, processes, static_cast<uint32_t>(i), process));
  }
  THROW_IF_FAILED(env, napi_set_named_property(env, result, "processes", processes));
  return result;
}

napi_value ResultOf(napi_env env, const Job& job) {
  switch (job.kind) {
    case Job::Kind::kDevices:
      return DevicesOf(env, job.devices);
    case Job::Kind::kProcesses:
      return ProcessesOf(env, job);
    case Job::Kind::kDeviceChange:
      // A device change has no list to give: it leaves the switch and answers with its count.
      break;
  }
  napi_value count;
  THROW_IF_FAILED(env, napi_create_uint32(env, job.count, &count));
  return count;
}

bool TakeDeviceChange(napi_env env, napi_callback_info info, bool is_mute, Job* job) {
  common::DeviceArguments taken;
  if (!common::TakeDeviceArguments(env, info, is_mute, 1, "The level must be from 0 to 1", &taken)) return false;
  job->kind = Job::Kind::kDeviceChange;
  // Both the level and the mute flag are copied, but ApplyDeviceChange reads only the one that
  // is_mute selects.
  job->change = DeviceChange{taken.id, taken.input, is_mute, static_cast<float>(taken.level), taken.muted};
  return true;
}

// Runs a job on the engine's thread and waits for its answer, at most the call limit.
napi_value Call(napi_env env, Job* job) {
  // Tells the two empty answers apart: true means the job was handed over but did not come back in
  // time, false that it could not be started.
  bool started = false;
  // The job's ownership goes with this call, so `job` must not be used below it, only `owned`. A
  // change that Main has already taken runs to its end even if the wait times out, so a timeout
  // does not prove that the device was left as it was.
  std::unique_ptr<Job> owned = common::SubmitAndWait<AudioThread>(job, common::kCallTimeout, &started);
  if (!owned) {
    napi_throw(env, started ? Timeout(env) : StatusError(env, kAudioHardwareUnspecifiedError));
    return nullptr;
  }
  if (owned->status != kAudioHardwareNoError) {
    napi_throw(env, StatusError(env, owned->status));
    return nullptr;
  }
  return ResultOf(env, *owned);
}

enum class Request { kDevices, kProcesses, kLevel, kMute };

napi_value CallAsync(napi_env env, napi_callback_info info, Request request) {
  void* data = nullptr;
  THROW_IF_FAILED(env, napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data));
  // The pointer each export was registered with; this is a reference to the held state, not a new
  // share of it.
  const std::shared_ptr<EnvState>& state = *static_cast<std::shared_ptr<EnvState>*>(data);
  std::unique_ptr<Job> job(new Job());
  // A level or mute request gets kDevices here only for the moment: TakeDeviceChange overwrites it
  // before the job is submitted.
  job->kind = request == Request::kProcesses ? Job::Kind::kProcesses : Job::Kind::kDevices;
  napi_value promise;
  // Made before the arguments are checked, so that a bad argument rejects the Promise where the
  // synchronous form throws.
  THROW_IF_FAILED(env, napi_create_promise(env, &job->deferred, &promise));
  if ((request == Request::kLevel || request == Request::kMute) &&
      !TakeDeviceChange(env, info, request == Request::kMute, job.get()))
    return common::RejectWithPending(env, job->deferred, promise);
  return common::SubmitForPromise<AudioThread>(env, state, std::move(job), promise, [](napi_env env) {
    return StatusError(env, kAudioHardwareUnspecifiedError);
  });
}

// These two and ResultOf are template arguments of common::Settle, so their signatures have to
// stay as they are.
bool JobFailed(const Job& job) { return job.status != kAudioHardwareNoError; }
napi_value JobError(napi_env env, const Job& job) { return StatusError(env, job.status); }

napi_value ErrorOf(napi_env env, const Event& event) { return StatusError(env, event.status); }
napi_value Unstarted(napi_env env) { return StatusError(env, kAudioHardwareUnspecifiedError); }

// For the calls that take no arguments; Call takes over the new job.
napi_value SyncCall(napi_env env, Job::Kind kind) {
  Job* job = new Job();
  job->kind = kind;
  return Call(env, job);
}

}  // namespace

// One error code covers every system failure; only the message, from StatusText, tells them apart.
napi_value StatusError(napi_env env, OSStatus status) {
  return MakeError(env, "ERR_MIXER_TRIM_SYSTEM", StatusText(status));
}

std::shared_ptr<EnvState>* AttachEnvironment(napi_env env) {
  return common::Environment<AudioThread>::Attach(env, "mixer-trim core audio",
                                                  common::Settle<Job, JobFailed, JobError, ResultOf>);
}

napi_value GetDevices(napi_env env, napi_callback_info) { return SyncCall(env, Job::Kind::kDevices); }
napi_value GetDevicesAsync(napi_env env, napi_callback_info info) { return CallAsync(env, info, Request::kDevices); }
napi_value GetProcesses(napi_env env, napi_callback_info) { return SyncCall(env, Job::Kind::kProcesses); }
napi_value GetProcessesAsync(napi_env env, napi_callback_info info) {
  return CallAsync(env, info, Request::kProcesses);
}

napi_value SetDeviceLevel(napi_env env, napi_callback_info info) {
  std::unique_ptr<Job> job(new Job());
  // On bad arguments the unique_ptr frees the job and the exception is left pending, which is why
  // a bare nullptr is returned. On success release() passes the job on to Call.
  if (!TakeDeviceChange(env, info, false, job.get())) return nullptr;
  return Call(env, job.release());
}

napi_value SetDeviceLevelAsync(napi_env env, napi_callback_info info) { return CallAsync(env, info, Request::kLevel); }

napi_value SetDeviceMute(napi_env env, napi_callback_info info) {
  std::unique_ptr<Job> job(new Job());
  if (!TakeDeviceChange(env, info, true, job.get())) return nullptr;
  return Call(env, job.release());
}

napi_value SetDeviceMuteAsync(napi_env env, napi_callback_info info) { return CallAsync(env, info, Request::kMute); }

napi_value Watch(napi_env env, napi_callback_info info) {
  // Unstarted supplies the error for a watch whose thread does not start, the case in which
  // AudioThread::Watch returns false.
  return common::WatchFromScript<AudioThread, Watcher, Event, ErrorOf, 2>(env, info, nullptr, Unstarted);
}

}  // namespace mac
}  // namespace mixer_trim
