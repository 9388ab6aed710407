// The Linux module's calls as the script sees them: arguments taken in the
// raw modules' manner, a job handed to the connection thread, and its answer
// as a value, a thrown error or a settled Promise.
#include "calls.h"

#include <cmath>
#include <mutex>
#include <string>
#include <utility>

#include "../common/arguments.h"
#include "../common/values.h"
#include "connection_thread.h"

namespace mixer_trim {

namespace {

// The code that a script sees beside the server library's text.
const char* CodeOf(int error) {
  switch (error) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_CONNECTIONTERMINATED:
      return "ERR_MIXER_TRIM_NO_SERVER";
    case PA_ERR_TIMEOUT:
      return "ERR_MIXER_TRIM_TIMEOUT";
    default:
      return "ERR_MIXER_TRIM_SYSTEM";
  }
}

// The default sink's streams, as the raw getProcesses lists them.
napi_value DefaultSinkStreams(napi_env env, const Snapshot& snapshot) {
  std::vector<const Stream*> streams;
  for (const Stream& stream : snapshot.streams) {
    if (stream.sink == snapshot.default_index) streams.push_back(&stream);
  }
  napi_value result;
  THROW_IF_FAILED(env, napi_create_array_with_length(env, streams.size(), &result));
  for (size_t i = 0; i < streams.size(); ++i) {
    const Stream& stream = *streams[i];
    napi_value entry, name, value, id;
    THROW_IF_FAILED(env, napi_create_object(env, &entry));
    const std::string& text = stream.Name();
    THROW_IF_FAILED(env, napi_create_string_utf8(env, text.data(), text.size(), &name));
    THROW_IF_FAILED(env, napi_create_double(env, stream.level, &value));
    THROW_IF_FAILED(env, napi_create_uint32(env, stream.pid, &id));
    THROW_IF_FAILED(env, napi_set_named_property(env, entry, "name", name));
    THROW_IF_FAILED(env, napi_set_named_property(env, entry, "value", value));
    THROW_IF_FAILED(env, napi_set_named_property(env, entry, "id", id));
    THROW_IF_FAILED(env, napi_set_element(env, result, static_cast<uint32_t>(i), entry));
  }
  return result;
}

using common::SetBoolean;
using common::SetNumber;
using common::SetString;

// A sink or a source as the package's API lists it: its own level on the
// streams' scale, or null where it has no channels to hold one.
bool SetDevice(napi_env env, napi_value array, uint32_t at, const Sink& device, bool input, bool is_default) {
  napi_value entry, volume;
  if (napi_create_object(env, &entry) != napi_ok) return false;
  if (pa_cvolume_valid(&device.volume)) {
    if (napi_create_double(env, LoudestOf(device.volume), &volume) != napi_ok) return false;
  } else if (napi_get_null(env, &volume) != napi_ok) {
    return false;
  }
  return SetString(env, entry, "id", device.name) && SetString(env, entry, "name", device.description) &&
         SetString(env, entry, "kind", input ? "input" : "output") && SetBoolean(env, entry, "isDefault", is_default) &&
         napi_set_named_property(env, entry, "volume", volume) == napi_ok &&
         SetBoolean(env, entry, "muted", device.muted) && napi_set_element(env, array, at, entry) == napi_ok;
}

// { devices }: the sinks, and with `inputs` the sources after them.
napi_value DevicesOf(napi_env env, const Snapshot& snapshot, bool inputs, napi_value result) {
  napi_value devices;
  THROW_IF_FAILED(env, napi_create_array(env, &devices));
  uint32_t at = 0;
  for (const Sink& sink : snapshot.sinks) {
    if (!SetDevice(env, devices, at++, sink, false, sink.index == snapshot.default_index)) return ThrowLastError(env);
  }
  for (size_t i = 0; inputs && i < snapshot.sources.size(); ++i) {
    const Sink& source = snapshot.sources[i];
    if (!SetDevice(env, devices, at++, source, true, source.name == snapshot.default_source))
      return ThrowLastError(env);
  }
  THROW_IF_FAILED(env, napi_set_named_property(env, result, "devices", devices));
  return result;
}

// The sinks and the streams on every sink, as the package's API lists them.
napi_value OutputsOf(napi_env env, const Snapshot& snapshot) {
  napi_value result, streams;
  THROW_IF_FAILED(env, napi_create_object(env, &result));
  if (DevicesOf(env, snapshot, false, result) == nullptr) return nullptr;
  THROW_IF_FAILED(env, napi_create_array_with_length(env, snapshot.streams.size(), &streams));
  for (size_t i = 0; i < snapshot.streams.size(); ++i) {
    const Stream& stream = snapshot.streams[i];
    napi_value entry, id, volume;
    THROW_IF_FAILED(env, napi_create_object(env, &entry));
    THROW_IF_FAILED(env, napi_create_uint32(env, stream.pid, &id));
    THROW_IF_FAILED(env, napi_set_named_property(env, entry, "id", id));
    const std::string& title = stream.application.empty() ? stream.Name() : stream.application;
    if (!SetString(env, entry, "name", stream.Name()) || !SetString(env, entry, "title", title) ||
        !SetString(env, entry, "device", snapshot.SinkName(stream.sink)))
      return ThrowLastError(env);
    THROW_IF_FAILED(env, napi_create_double(env, LoudestOf(stream.volume), &volume));
    THROW_IF_FAILED(env, napi_set_named_property(env, entry, "volume", volume));
    if (!SetBoolean(env, entry, "muted", stream.muted)) return ThrowLastError(env);
    THROW_IF_FAILED(env, napi_set_element(env, streams, static_cast<uint32_t>(i), entry));
  }
  THROW_IF_FAILED(env, napi_set_named_property(env, result, "streams", streams));
  return result;
}

// What a finished job answers: the list, the number of streams set, or
// undefined for setVolume.
napi_value ResultOf(napi_env env, const Job& job, bool count) {
  napi_value result;
  if (job.kind == Job::Kind::kList) return DefaultSinkStreams(env, *job.snapshot);
  if (job.kind == Job::Kind::kLook) return OutputsOf(env, *job.snapshot);
  if (job.kind == Job::Kind::kDevices) {
    THROW_IF_FAILED(env, napi_create_object(env, &result));
    return DevicesOf(env, *job.snapshot, true, result);
  }
  if (count) {
    THROW_IF_FAILED(env, napi_create_uint32(env, job.set, &result));
  } else {
    THROW_IF_FAILED(env, napi_get_undefined(env, &result));
  }
  return result;
}

// A new job with its deadline.
std::unique_ptr<Job> NewJob(Job::Kind kind) {
  std::unique_ptr<Job> job(new Job());
  job->kind = kind;
  job->deadline = Clock::now() + kServerTimeout;
  return job;
}

// The argument at `index`, or null when there is none.
napi_value ArgumentAt(napi_env env, napi_callback_info info, size_t index) {
  size_t count = 4;
  napi_value args[4];
  if (napi_get_cb_info(env, info, &count, args, nullptr, nullptr) != napi_ok) return nullptr;
  return index < count ? args[index] : nullptr;
}

// Fills in the job's server from the argument at `index`; false with an
// exception pending when it cannot.
bool TakeServer(napi_env env, napi_callback_info info, size_t index, Job* job) {
  if (!ServerFor(env, ArgumentAt(env, info, index), &job->server)) return ThrowLastError(env), false;
  return true;
}

// Converts setVolume's arguments into the job; false with an exception
// pending when they do not convert or the level is out of range. This is
// the raw modules' contract (the level from 0.0 to 1.0, as the Windows
// module takes it); the package's API checks its own arguments before.
bool TakeArguments(napi_env env, napi_callback_info info, Job* job) {
  size_t count = 2;
  napi_value args[2];
  if (napi_get_cb_info(env, info, &count, args, nullptr, nullptr) != napi_ok) return ThrowLastError(env), false;
  // Missing arguments convert as undefined does; further ones are ignored.
  for (size_t i = count; i < 2; ++i) {
    if (napi_get_undefined(env, &args[i]) != napi_ok) return ThrowLastError(env), false;
  }
  // Both arguments are converted, in order, before anything else happens.
  napi_value pid_number, level_number;
  double level_value;
  if (napi_coerce_to_number(env, args[0], &pid_number) != napi_ok ||
      napi_coerce_to_number(env, args[1], &level_number) != napi_ok ||
      napi_get_value_uint32(env, pid_number, &job->pid) != napi_ok ||
      napi_get_value_double(env, level_number, &level_value) != napi_ok)
    return ThrowLastError(env), false;
  const float level = static_cast<float>(level_value);
  if (!(level >= 0.0f && level <= 1.0f)) {
    napi_throw_range_error(env, nullptr, "The level must be from 0.0 to 1.0");
    return false;
  }
  job->volume = static_cast<pa_volume_t>(std::lround(static_cast<double>(level) * PA_VOLUME_NORM));
  return true;
}

// The arguments of setOutputsVolume and setOutputsMuted: a pid, a level from
// 0 to MaxVolume() or a boolean, and a sink's name, or null or undefined for
// every sink. The package checks its own arguments before; these refuse what
// the module cannot mean, with a TypeError or RangeError.
bool TakeOutputArguments(napi_env env, napi_callback_info info, Job* job) {
  common::ChangeArguments taken;
  if (!common::TakeChangeArguments(env, info, job->kind == Job::Kind::kMute, MaxVolume(),
                                   "The level must be from 0 to maxVolume", &taken))
    return false;
  job->pid = taken.pid;
  job->muted = taken.muted;
  job->volume = static_cast<pa_volume_t>(std::lround(taken.level * PA_VOLUME_NORM));
  job->device = taken.device;
  // A sink has a name: an empty one names none, not every sink.
  if (taken.device_named && job->device.empty()) job->pid = 0;
  return true;
}

// The arguments of setDeviceVolume and setDeviceMuted: a device's name,
// whether it is a source, and a level from 0 to MaxVolume() or a boolean.
bool TakeDeviceArguments(napi_env env, napi_callback_info info, Job* job) {
  common::DeviceArguments taken;
  if (!common::TakeDeviceArguments(env, info, job->kind == Job::Kind::kDeviceMute, MaxVolume(),
                                   "The level must be from 0 to maxVolume", &taken))
    return false;
  job->device = taken.id;
  job->input = taken.input;
  job->muted = taken.muted;
  job->volume = static_cast<pa_volume_t>(std::lround(taken.level * PA_VOLUME_NORM));
  return true;
}

// Runs a job on the connection thread and waits for its answer.
napi_value Call(napi_env env, std::unique_ptr<Job> job, bool count) {
  if (!LibraryLoaded(env)) return nullptr;
  ConnectionThread& thread = ConnectionThread::Get();
  if (!thread.Submit(job.get())) return ThrowServerError(env, PA_ERR_INTERNAL);
  {
    std::unique_lock<std::mutex> lock(thread.mutex());
    job->finished.wait(lock, [&] { return job->done; });
  }
  if (job->error != PA_OK) return ThrowServerError(env, job->error);
  return ResultOf(env, *job, count);
}

// Runs a job on the connection thread and answers with a Promise that
// settles once it is done. An argument that does not convert rejects it.
napi_value CallAsync(napi_env env, napi_callback_info info, std::unique_ptr<Job> job,
                     bool (*take_arguments)(napi_env, napi_callback_info, Job*), size_t server_at) {
  void* data = nullptr;
  THROW_IF_FAILED(env, napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data));
  const std::shared_ptr<EnvState>& state = *static_cast<std::shared_ptr<EnvState>*>(data);
  napi_value promise;
  THROW_IF_FAILED(env, napi_create_promise(env, &job->deferred, &promise));
  if ((take_arguments != nullptr && !take_arguments(env, info, job.get())) ||
      !TakeServer(env, info, server_at, job.get()) || !LibraryLoaded(env))
    return common::RejectWithPending(env, job->deferred, promise);
  return common::SubmitForPromise<ConnectionThread>(env, state, std::move(job), promise,
                                                    [](napi_env env) { return ServerError(env, PA_ERR_INTERNAL); });
}

// How a finished job settles its Promise.
bool JobFailed(const Job& job) { return job.error != PA_OK; }
napi_value JobError(napi_env env, const Job& job) { return ServerError(env, job.error); }
napi_value JobResult(napi_env env, const Job& job) { return ResultOf(env, job, true); }

}  // namespace

bool LibraryLoaded(napi_env env) {
  std::string why;
  if (libpulse::Load(&why)) return true;
  // Without the library there is no way to any server.
  napi_throw_error(env, "ERR_MIXER_TRIM_NO_SERVER", why.c_str());
  return false;
}

napi_value ServerError(napi_env env, int error) {
  napi_value code, message, result;
  if (napi_create_string_utf8(env, CodeOf(error), NAPI_AUTO_LENGTH, &code) != napi_ok ||
      napi_create_string_utf8(env, pa_strerror(error), NAPI_AUTO_LENGTH, &message) != napi_ok ||
      napi_create_error(env, code, message, &result) != napi_ok)
    return nullptr;
  return result;
}

napi_value ThrowServerError(napi_env env, int error) {
  napi_throw_error(env, CodeOf(error), pa_strerror(error));
  return nullptr;
}

bool ServerFor(napi_env env, napi_value given, std::string* server) {
  napi_valuetype type = napi_undefined;
  if (given != nullptr && napi_typeof(env, given, &type) != napi_ok) return false;
  napi_value value = given;
  if (type == napi_undefined || type == napi_null) {
    // Through the script's own process.env: a worker's is its own.
    napi_value global, process, variables;
    if (napi_get_global(env, &global) != napi_ok ||
        napi_get_named_property(env, global, "process", &process) != napi_ok ||
        napi_get_named_property(env, process, "env", &variables) != napi_ok ||
        napi_get_named_property(env, variables, "PULSE_SERVER", &value) != napi_ok ||
        napi_typeof(env, value, &type) != napi_ok)
      return false;
  }
  server->clear();
  if (type != napi_string) return true;
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return false;
  std::vector<char> text(length + 1);
  if (napi_get_value_string_utf8(env, value, text.data(), text.size(), &length) != napi_ok) return false;
  *server = ServerName(std::string(text.data(), length));
  return true;
}

std::shared_ptr<EnvState>* AttachEnvironment(napi_env env) {
  return common::Environment<ConnectionThread>::Attach(env, "mixer-trim settle",
                                                       common::Settle<Job, JobFailed, JobError, JobResult>);
}

napi_value GetProcesses(napi_env env, napi_callback_info info) {
  std::unique_ptr<Job> job = NewJob(Job::Kind::kList);
  if (!TakeServer(env, info, 0, job.get())) return nullptr;
  return Call(env, std::move(job), false);
}

napi_value SetVolume(napi_env env, napi_callback_info info) {
  std::unique_ptr<Job> job = NewJob(Job::Kind::kSet);
  if (!TakeArguments(env, info, job.get()) || !TakeServer(env, info, 2, job.get())) return nullptr;
  return Call(env, std::move(job), false);
}

// setVolume, answering how many streams it set.
napi_value SetVolumeSync(napi_env env, napi_callback_info info) {
  std::unique_ptr<Job> job = NewJob(Job::Kind::kSet);
  if (!TakeArguments(env, info, job.get()) || !TakeServer(env, info, 2, job.get())) return nullptr;
  return Call(env, std::move(job), true);
}

napi_value GetProcessesAsync(napi_env env, napi_callback_info info) {
  return CallAsync(env, info, NewJob(Job::Kind::kList), nullptr, 0);
}

napi_value SetVolumeAsync(napi_env env, napi_callback_info info) {
  return CallAsync(env, info, NewJob(Job::Kind::kSet), TakeArguments, 2);
}

// PA_VOLUME_UI_MAX, +11 dB, is a call into libpulse; its value is fixed by the
// library's volume model (the cube of the linear factor) and is needed before
// the library is loaded, where it may be missing.
constexpr pa_volume_t kVolumeUiMax = 99957;

double MaxVolume() { return static_cast<double>(kVolumeUiMax) / PA_VOLUME_NORM; }

napi_value GetOutputs(napi_env env, napi_callback_info info) {
  std::unique_ptr<Job> job = NewJob(Job::Kind::kLook);
  if (!TakeServer(env, info, 0, job.get())) return nullptr;
  return Call(env, std::move(job), true);
}

napi_value GetOutputsAsync(napi_env env, napi_callback_info info) {
  return CallAsync(env, info, NewJob(Job::Kind::kLook), nullptr, 0);
}

napi_value SetOutputsVolume(napi_env env, napi_callback_info info) {
  std::unique_ptr<Job> job = NewJob(Job::Kind::kLevel);
  if (!TakeOutputArguments(env, info, job.get()) || !TakeServer(env, info, 3, job.get())) return nullptr;
  return Call(env, std::move(job), true);
}

napi_value SetOutputsVolumeAsync(napi_env env, napi_callback_info info) {
  return CallAsync(env, info, NewJob(Job::Kind::kLevel), TakeOutputArguments, 3);
}

napi_value SetOutputsMuted(napi_env env, napi_callback_info info) {
  std::unique_ptr<Job> job = NewJob(Job::Kind::kMute);
  if (!TakeOutputArguments(env, info, job.get()) || !TakeServer(env, info, 3, job.get())) return nullptr;
  return Call(env, std::move(job), true);
}

napi_value SetOutputsMutedAsync(napi_env env, napi_callback_info info) {
  return CallAsync(env, info, NewJob(Job::Kind::kMute), TakeOutputArguments, 3);
}

}  // namespace mixer_trim

namespace mixer_trim {

napi_value GetDevices(napi_env env, napi_callback_info info) {
  std::unique_ptr<Job> job = NewJob(Job::Kind::kDevices);
  if (!TakeServer(env, info, 0, job.get())) return nullptr;
  return Call(env, std::move(job), true);
}

napi_value GetDevicesAsync(napi_env env, napi_callback_info info) {
  return CallAsync(env, info, NewJob(Job::Kind::kDevices), nullptr, 0);
}

napi_value SetDeviceVolume(napi_env env, napi_callback_info info) {
  std::unique_ptr<Job> job = NewJob(Job::Kind::kDeviceLevel);
  if (!TakeDeviceArguments(env, info, job.get()) || !TakeServer(env, info, 3, job.get())) return nullptr;
  return Call(env, std::move(job), true);
}

napi_value SetDeviceVolumeAsync(napi_env env, napi_callback_info info) {
  return CallAsync(env, info, NewJob(Job::Kind::kDeviceLevel), TakeDeviceArguments, 3);
}

napi_value SetDeviceMuted(napi_env env, napi_callback_info info) {
  std::unique_ptr<Job> job = NewJob(Job::Kind::kDeviceMute);
  if (!TakeDeviceArguments(env, info, job.get()) || !TakeServer(env, info, 3, job.get())) return nullptr;
  return Call(env, std::move(job), true);
}

napi_value SetDeviceMutedAsync(napi_env env, napi_callback_info info) {
  return CallAsync(env, info, NewJob(Job::Kind::kDeviceMute), TakeDeviceArguments, 3);
}

}  // namespace mixer_trim
