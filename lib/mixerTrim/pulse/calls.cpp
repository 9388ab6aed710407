// The Linux module's raw functions, one row each: the job, its arguments
// (the server last) and its answer, handed to the connection thread.
#include "calls.h"

#include <cmath>
#include <mutex>
#include <string>
#include <utility>

#include "../common/answers.h"
#include "../common/arguments.h"
#include "../common/calls.h"
#include "connection_thread.h"
#include "watch.h"

namespace mixer_trim {

namespace {

// The code that a script sees beside the server library's text.
common::Code CodeOf(int error) {
  switch (error) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_CONNECTIONTERMINATED:
      return common::Code::kNoServer;
    case PA_ERR_TIMEOUT:
      return common::Code::kTimeout;
    default:
      return common::Code::kSystem;
  }
}

// The default sink's streams, as the raw getProcesses lists them.
napi_value DefaultSinkStreams(napi_env env, const Job& job) {
  const Snapshot& snapshot = *job.snapshot;
  std::vector<const Stream*> streams;
  for (const Stream& stream : snapshot.streams) {
    if (stream.sink == snapshot.default_index) streams.push_back(&stream);
  }
  common::Shape<3> shape;
  napi_value result;
  if (!shape.Begin(env, {"name", "value", "id"})) return ThrowLastError(env);
  THROW_IF_FAILED(env, napi_create_array_with_length(env, streams.size(), &result));
  for (size_t i = 0; i < streams.size(); ++i) {
    const Stream& stream = *streams[i];
    napi_value entry = shape.Make({shape.String(stream.Name()), shape.Number(stream.level), shape.Number(stream.pid)});
    if (entry == nullptr) return ThrowLastError(env);
    THROW_IF_FAILED(env, napi_set_element(env, result, static_cast<uint32_t>(i), entry));
  }
  return result;
}

// A sink or a source as the package's API lists it: its own level on the
// streams' scale, or null where it has no channels to hold one.
common::PackedDevice DeviceOf(const Sink& device, bool input, bool is_default) {
  return common::PackedDevice{device.name,
                              device.description,
                              input,
                              is_default,
                              pa_cvolume_valid(&device.volume) != 0,
                              LoudestOf(device.volume),
                              true,
                              device.muted};
}

// The sinks, and with `inputs` the sources after them.
std::vector<common::PackedDevice> DevicesOf(const Snapshot& snapshot, bool inputs) {
  std::vector<common::PackedDevice> devices;
  for (const Sink& sink : snapshot.sinks)
    devices.push_back(DeviceOf(sink, false, sink.index == snapshot.default_index));
  for (size_t i = 0; inputs && i < snapshot.sources.size(); ++i) {
    const Sink& source = snapshot.sources[i];
    devices.push_back(DeviceOf(source, true, source.name == snapshot.default_source));
  }
  return devices;
}

// The streams on every sink, then the recording streams on every source,
// in the server's order.
std::vector<common::PackedStream> StreamsOf(const Snapshot& snapshot) {
  std::vector<common::PackedStream> streams;
  for (const std::vector<Stream>* list : {&snapshot.streams, &snapshot.recordings}) {
    for (const Stream& stream : *list) {
      streams.push_back(common::PackedStream{
          stream.pid, stream.Name(), stream.application.empty() ? stream.Name() : stream.application,
          stream.input ? snapshot.SourceName(stream.sink) : snapshot.SinkName(stream.sink), LoudestOf(stream.volume),
          stream.muted, stream.input, std::to_string(stream.index), stream.media_name, stream.path, stream.icon});
    }
  }
  return streams;
}

// A listing in one layout (common/answers.h): the sinks, with `inputs` the
// sources too, and with `streams` the streams.
template <common::Layout layout, bool inputs, bool streams>
napi_value PackAs(napi_env env, const Snapshot& snapshot) {
  return common::MakePacked<layout>(env, DevicesOf(snapshot, inputs),
                                    streams ? StreamsOf(snapshot) : std::vector<common::PackedStream>());
}

// Each listing packed once per look: the sinks and the streams' apps, the
// sinks and the sources, and the same flat for the raw objects.
constexpr auto PackOutputs = PackAs<common::Pack, false, true>;
constexpr auto PackDevices = PackAs<common::Pack, true, false>;
constexpr auto FlatOutputs = PackAs<common::PackFlat, false, true>;
constexpr auto FlatDevices = PackAs<common::PackFlat, true, false>;

napi_value Shared(napi_env env, const Job& job, napi_value (*make)(napi_env, const Snapshot&)) {
  return common::SharedPacked<Snapshot>(env, job.env, job.snapshot, reinterpret_cast<const void*>(make), make);
}

napi_value PackedOutputs(napi_env env, const Job& job) { return Shared(env, job, PackOutputs); }
napi_value PackedDevices(napi_env env, const Job& job) { return Shared(env, job, PackDevices); }
// { devices, streams }: the sinks and the streams on every sink.
napi_value OutputsOf(napi_env env, const Job& job) {
  return common::RawObjects(env, *job.env, Shared(env, job, FlatOutputs), true);
}
// { devices }: the sinks and then the sources.
napi_value AllDevices(napi_env env, const Job& job) {
  return common::RawObjects(env, *job.env, Shared(env, job, FlatDevices), false);
}

constexpr auto Count = common::CountOf<Job, &Job::set>;

napi_value Nothing(napi_env env, const Job&) {
  napi_value result;
  THROW_IF_FAILED(env, napi_get_undefined(env, &result));
  return result;
}

// The argument at `index`, or null when there is none.
napi_value ArgumentAt(napi_env env, napi_callback_info info, size_t index) {
  size_t count = 8;
  napi_value args[8];
  if (napi_get_cb_info(env, info, &count, args, nullptr, nullptr) != napi_ok) return nullptr;
  return index < count ? args[index] : nullptr;
}

// The job's server from the argument at `at`, after what `take` reads (when
// given); false with an exception pending when it cannot be read.
template <size_t at, bool (*take)(napi_env, napi_callback_info, Job*) = nullptr>
bool WithServer(napi_env env, napi_callback_info info, Job* job) {
  if (take != nullptr && !take(env, info, job)) return false;
  if (!ServerFor(env, ArgumentAt(env, info, at), &job->server)) return ThrowLastError(env), false;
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

// A stream's id as the module gives it: its index, in decimal. Anything
// else names no stream.
uint32_t StreamIndexFrom(const std::string& id) {
  const uint32_t index = ProcessIdFrom(id.c_str());
  return index == 0 && id != "0" ? PA_INVALID_INDEX - 1 : index;
}

// The arguments of setStreamsVolume and setStreamsMuted: those of
// setOutputsVolume, then whether the recording streams are meant, and one
// stream's id or null.
bool TakeStreamArguments(napi_env env, napi_callback_info info, Job* job) {
  if (!TakeOutputArguments(env, info, job)) return false;
  common::StreamArguments taken;
  if (!common::TakeStreamArguments(env, info, 3, &taken)) return false;
  job->input = taken.input;
  // No stream has the index PA_INVALID_INDEX - 1 either: a bad id names none.
  if (taken.stream_named) job->stream = StreamIndexFrom(taken.stream);
  return true;
}

// A device's name and whether it is a source, at `at`; false with an
// exception pending.
bool TakeDeviceAndKind(napi_env env, napi_value (&args)[3], napi_valuetype (&types)[3], size_t at, Job* job) {
  if (types[at] != napi_string) {
    napi_throw_type_error(env, nullptr, "The device must be a string");
    return false;
  }
  if (!common::TakeString(env, args[at], &job->device)) return false;
  if (types[at + 1] != napi_boolean || napi_get_value_bool(env, args[at + 1], &job->input) != napi_ok) {
    napi_throw_type_error(env, nullptr, "Whether the device is an input must be a boolean");
    return false;
  }
  return true;
}

// The arguments of moveStreams: a pid, a device's name and whether it is a
// source; and of setDefault: a device's name and whether it is one.
bool TakeMoveArguments(napi_env env, napi_callback_info info, Job* job) {
  napi_value args[3];
  napi_valuetype types[3];
  if (!common::TakeThree(env, info, args, types)) return false;
  double pid = 0;
  if (types[0] != napi_number || napi_get_value_double(env, args[0], &pid) != napi_ok || !(pid >= 0) ||
      pid > common::kMaxPid || pid != std::floor(pid)) {
    napi_throw_type_error(env, nullptr, "The pid must be a whole number from 0 to 4294967295");
    return false;
  }
  job->pid = static_cast<uint32_t>(pid);
  return TakeDeviceAndKind(env, args, types, 1, job);
}

bool TakeDefaultArguments(napi_env env, napi_callback_info info, Job* job) {
  napi_value args[3];
  napi_valuetype types[3];
  return common::TakeThree(env, info, args, types) && TakeDeviceAndKind(env, args, types, 0, job);
}

// The arguments of setDeviceLevel and setDeviceMute: a device's name,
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

// The skeleton's view of this module (common/calls.h). The connection thread
// answers every job by its own deadline, so a sync call waits for it.
struct Engine {
  using Job = mixer_trim::Job;
  using Thread = ConnectionThread;
  static std::unique_ptr<Job> New(Job::Kind kind) {
    std::unique_ptr<Job> job(new Job());
    job->kind = kind;
    job->deadline = Clock::now() + kServerTimeout;
    return job;
  }
  static bool Ready(napi_env env) { return LibraryLoaded(env); }
  static bool Failed(const Job& job) { return job.error != PA_OK; }
  static napi_value ErrorOf(napi_env env, const Job& job) { return ServerError(env, job.error); }
  static napi_value Unstarted(napi_env env) { return ServerError(env, PA_ERR_INTERNAL); }
  static constexpr std::chrono::milliseconds kWait{0};
};

using K = Job::Kind;

// The Windows module's surface first, its two functions in its order:
// setVolume answers nothing, setVolumeSync and setVolumeAsync how many
// streams they set; their sync forms come first, then the Promise ones.
struct Lead {
  static constexpr common::Row<Engine> kRows[] = {
      {"setVolume", nullptr, K::kSet, WithServer<2, TakeArguments>, Nothing},
      {"getProcesses", "getProcessesAsync", K::kList, WithServer<0>, DefaultSinkStreams},
      {"setVolumeSync", "setVolumeAsync", K::kSet, WithServer<2, TakeArguments>, Count},
  };
};

// What the package's API is built on. getOutputs: every sink and the
// streams on every sink; getDevices: the sinks and then the sources; the
// change calls answer how many streams or devices they set. pack*: the same
// listings packed, for the package's adapter only. Each takes the server
// last.
struct Table {
  static constexpr common::Row<Engine> kRows[] = {
      {"getOutputs", "getOutputsAsync", K::kLook, WithServer<0>, OutputsOf},
      {"setOutputsVolume", "setOutputsVolumeAsync", K::kLevel, WithServer<3, TakeOutputArguments>, Count},
      {"setOutputsMuted", "setOutputsMutedAsync", K::kMute, WithServer<3, TakeOutputArguments>, Count},
      {"getDevices", "getDevicesAsync", K::kDevices, WithServer<0>, AllDevices},
      {"setDeviceLevel", "setDeviceLevelAsync", K::kDeviceLevel, WithServer<3, TakeDeviceArguments>, Count},
      {"setDeviceMute", "setDeviceMuteAsync", K::kDeviceMute, WithServer<3, TakeDeviceArguments>, Count},
      {"setStreamsVolume", "setStreamsVolumeAsync", K::kLevel, WithServer<5, TakeStreamArguments>, Count},
      {"setStreamsMuted", "setStreamsMutedAsync", K::kMute, WithServer<5, TakeStreamArguments>, Count},
      {"moveStreams", "moveStreamsAsync", K::kMove, WithServer<3, TakeMoveArguments>, Count},
      {"setDefault", "setDefaultAsync", K::kDefault, WithServer<2, TakeDefaultArguments>, Count},
      {"packOutputs", "packOutputsAsync", K::kLook, WithServer<0>, PackedOutputs},
      {"packDevices", "packDevicesAsync", K::kDevices, WithServer<0>, PackedDevices},
  };
};

}  // namespace

bool LibraryLoaded(napi_env env) {
  std::string why;
  if (libpulse::Load(&why)) return true;
  // Without the library there is no way to any server.
  common::Throw(env, common::CodedError(env, common::Code::kNoServer, why));
  return false;
}

napi_value ServerError(napi_env env, int error) { return common::CodedError(env, CodeOf(error), pa_strerror(error)); }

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
  std::string text;
  if (!common::TakeString(env, value, &text)) return false;
  *server = ServerName(text);
  return true;
}

// PA_VOLUME_UI_MAX, +11 dB, is a call into libpulse; its value is fixed by the
// library's volume model (the cube of the linear factor) and is needed before
// the library is loaded, where it may be missing.
constexpr pa_volume_t kVolumeUiMax = 99957;

double MaxVolume() { return static_cast<double>(kVolumeUiMax) / PA_VOLUME_NORM; }

napi_value Init(napi_env env, napi_value exports) {
  std::shared_ptr<EnvState>* held = common::AttachEngine<Engine>(env, "mixer-trim settle");
  if (held == nullptr) return nullptr;
  std::vector<common::Export> list = common::ExportsOf<Lead>(true);
  list.push_back({"watch", Watch});
  list.push_back({"watchMeters", WatchMeters});
  list.push_back({"holdDevice", HoldDevice});
  for (const common::Export& e : common::ExportsOf<Table>()) list.push_back(e);
  if (common::DefineExports(env, exports, held, list) == nullptr) return nullptr;
  napi_value max_volume;
  THROW_IF_FAILED(env, napi_create_double(env, MaxVolume(), &max_volume));
  const napi_property_descriptor constant = {"maxVolume", nullptr,    nullptr,         nullptr,
                                             nullptr,     max_volume, napi_enumerable, nullptr};
  THROW_IF_FAILED(env, napi_define_properties(env, exports, 1, &constant));
  return exports;
}

}  // namespace mixer_trim
