// Per-application volume on Linux over PulseAudio (and PipeWire's PulseAudio
// server), with the Windows module's script surface: getProcesses() lists the
// playback streams of the default sink as { name, value, id }, and
// setVolume(pid, level) sets the level of the first stream of that process.
//
// Every call connects, does its work on a private main loop and disconnects;
// nothing is held between calls.

#include <node_api.h>
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// A call blocks the script thread; a server that stops answering must not
// hang the application.
constexpr std::chrono::milliseconds kServerTimeout{5000};

struct Stream {
  uint32_t index;
  uint32_t client;
  // The executable's name and the application's own, each empty when unknown.
  std::string binary;
  std::string application;
  double level;
  uint32_t pid;
  uint8_t channels;

  bool OwnerKnown() const { return pid != 0 && !binary.empty(); }
  // The executable's name, else the name the application gave itself.
  const std::string& Name() const { return binary.empty() ? application : binary; }
};

// The decimal process id in a stream's properties; 0 when it is missing or
// not a plain number that fits.
uint32_t ProcessIdFrom(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || value > UINT32_MAX) return 0;
  return static_cast<uint32_t>(value);
}

// A text property; an empty or missing one counts as none.
std::string TextFrom(const pa_proplist* properties, const char* key) {
  const char* text = pa_proplist_gets(properties, key);
  return text != nullptr ? text : std::string();
}

// Fills in what the stream leaves out of its owner from its client's
// properties: PipeWire's native and ALSA clients carry their process id and
// executable on the client only.
void TakeOwnerFrom(const pa_proplist* client, Stream* stream) {
  if (stream->pid == 0) stream->pid = ProcessIdFrom(pa_proplist_gets(client, PA_PROP_APPLICATION_PROCESS_ID));
  if (stream->binary.empty()) stream->binary = TextFrom(client, PA_PROP_APPLICATION_PROCESS_BINARY);
  if (stream->application.empty()) stream->application = TextFrom(client, PA_PROP_APPLICATION_NAME);
}

double LevelOf(const pa_cvolume& volume) {
  if (volume.channels == 0) return 0.0;
  double sum = 0.0;
  for (uint8_t i = 0; i < volume.channels; ++i) sum += volume.values[i];
  return sum / volume.channels / PA_VOLUME_NORM;
}

// One connection to the server on a main loop of its own. Every method
// answers false with `error` set to the server's text when the work failed.
class Connection {
 public:
  Connection() : deadline_(std::chrono::steady_clock::now() + kServerTimeout) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ~Connection() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  bool Connect() {
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return Fail(PA_ERR_INTERNAL);
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "mixer-trim");
    if (context_ == nullptr) return Fail(PA_ERR_INTERNAL);
    // Never start a sound server on the application's behalf.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return FailFromContext();
    for (;;) {
      switch (pa_context_get_state(context_)) {
        case PA_CONTEXT_READY:
          return true;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
          return FailFromContext();
        default:
          if (!Iterate()) return false;
      }
    }
  }

  // The playback streams of the default sink, in the server's order.
  bool DefaultSinkStreams(std::vector<Stream>* streams) {
    std::string sink_name;
    if (!Run(pa_context_get_server_info(context_, ServerInfo, &sink_name))) return false;
    if (sink_name.empty()) return true;  // no default sink: nothing plays on it

    // A default sink that went away in between ends the lookup without an
    // answer: there is nothing on it.
    SinkLookup sink;
    if (!Run(pa_context_get_sink_info_by_name(context_, sink_name.c_str(), SinkInfo, &sink))) return false;
    if (!sink.found) return true;

    StreamList list{sink.index, streams};
    if (!Run(pa_context_get_sink_input_info_list(context_, SinkInputInfo, &list))) return false;

    // One look at the clients, and only when a stream needs it: PulseAudio
    // copies the client's properties onto its streams, PipeWire not always.
    for (const Stream& stream : *streams) {
      if (stream.OwnerKnown() || stream.client == PA_INVALID_INDEX) continue;
      return Run(pa_context_get_client_info_list(context_, ClientInfo, streams));
    }
    return true;
  }

  bool SetLevel(const Stream& stream, pa_volume_t volume) {
    pa_cvolume channels;
    pa_cvolume_set(&channels, stream.channels, volume);
    int success = 0;
    if (Run(pa_context_set_sink_input_volume(context_, stream.index, &channels, Success, &success)) && success)
      return true;
    // A stream that ended since it was listed is a process without a stream.
    if (pa_context_errno(context_) == PA_ERR_NOENTITY) return true;
    return error_.empty() ? FailFromContext() : false;
  }

  const std::string& error() const { return error_; }

 private:
  struct SinkLookup {
    bool found = false;
    uint32_t index = PA_INVALID_INDEX;
  };
  struct StreamList {
    uint32_t sink;
    std::vector<Stream>* streams;
  };

  static void ServerInfo(pa_context*, const pa_server_info* info, void* data) {
    if (info != nullptr && info->default_sink_name != nullptr)
      *static_cast<std::string*>(data) = info->default_sink_name;
  }

  static void SinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    auto* sink = static_cast<SinkLookup*>(data);
    sink->found = true;
    sink->index = info->index;
  }

  static void SinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    auto* list = static_cast<StreamList*>(data);
    if (info->sink != list->sink) return;
    list->streams->push_back(Stream{
        info->index,
        info->client,
        TextFrom(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
        TextFrom(info->proplist, PA_PROP_APPLICATION_NAME),
        LevelOf(info->volume),
        ProcessIdFrom(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)),
        info->sample_spec.channels,
    });
  }

  static void ClientInfo(pa_context*, const pa_client_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    for (Stream& stream : *static_cast<std::vector<Stream>*>(data)) {
      if (stream.client == info->index) TakeOwnerFrom(info->proplist, &stream);
    }
  }

  static void Success(pa_context*, int success, void* data) { *static_cast<int*>(data) = success; }

  bool Fail(int code) {
    // A failure never reads "OK", even where libpulse recorded no cause.
    error_ = pa_strerror(code == PA_OK ? PA_ERR_UNKNOWN : code);
    return false;
  }

  bool FailFromContext() { return Fail(pa_context_errno(context_)); }

  // One round of the main loop, waiting no later than the deadline.
  bool Iterate() {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(PA_ERR_TIMEOUT);
    if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
        pa_mainloop_dispatch(loop_) < 0)
      return Fail(PA_ERR_INTERNAL);
    return true;
  }

  // Runs an operation to its end and lets go of it.
  bool Run(pa_operation* operation) {
    if (operation == nullptr) return FailFromContext();
    bool ok = true;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        ok = FailFromContext();
        break;
      }
      if (!Iterate()) {
        ok = false;
        break;
      }
    }
    if (ok && pa_operation_get_state(operation) == PA_OPERATION_CANCELLED) ok = FailFromContext();
    pa_operation_unref(operation);
    return ok;
  }

  std::chrono::steady_clock::time_point deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::string error_;
};

// Hands a failed Node-API call to the script unless it already threw.
napi_value ThrowLastError(napi_env env) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (!pending) {
    const napi_extended_error_info* info = nullptr;
    napi_get_last_error_info(env, &info);
    napi_throw_error(env, nullptr,
                     info != nullptr && info->error_message != nullptr ? info->error_message : "Node-API call failed");
  }
  return nullptr;
}

#define CHECK(env, call)                                   \
  do {                                                     \
    if ((call) != napi_ok) return ThrowLastError(env);     \
  } while (0)

napi_value ThrowServerError(napi_env env, const std::string& message) {
  napi_throw_error(env, nullptr, message.c_str());
  return nullptr;
}

napi_value GetProcesses(napi_env env, napi_callback_info) {
  std::vector<Stream> streams;
  {
    Connection server;
    if (!server.Connect() || !server.DefaultSinkStreams(&streams)) return ThrowServerError(env, server.error());
  }
  napi_value result;
  CHECK(env, napi_create_array_with_length(env, streams.size(), &result));
  for (size_t i = 0; i < streams.size(); ++i) {
    const Stream& stream = streams[i];
    napi_value entry, name, value, id;
    CHECK(env, napi_create_object(env, &entry));
    const std::string& text = stream.Name();
    CHECK(env, napi_create_string_utf8(env, text.data(), text.size(), &name));
    CHECK(env, napi_create_double(env, stream.level, &value));
    CHECK(env, napi_create_uint32(env, stream.pid, &id));
    CHECK(env, napi_set_named_property(env, entry, "name", name));
    CHECK(env, napi_set_named_property(env, entry, "value", value));
    CHECK(env, napi_set_named_property(env, entry, "id", id));
    CHECK(env, napi_set_element(env, result, static_cast<uint32_t>(i), entry));
  }
  return result;
}

napi_value SetVolume(napi_env env, napi_callback_info info) {
  size_t count = 2;
  napi_value args[2];
  CHECK(env, napi_get_cb_info(env, info, &count, args, nullptr, nullptr));
  // Missing arguments convert as undefined does; further ones are ignored.
  for (size_t i = count; i < 2; ++i) CHECK(env, napi_get_undefined(env, &args[i]));

  // Both arguments are converted, in order, before anything else happens.
  napi_value pid_number, level_number;
  CHECK(env, napi_coerce_to_number(env, args[0], &pid_number));
  CHECK(env, napi_coerce_to_number(env, args[1], &level_number));
  uint32_t pid;
  double level_value;
  CHECK(env, napi_get_value_uint32(env, pid_number, &pid));
  CHECK(env, napi_get_value_double(env, level_number, &level_value));
  const float level = static_cast<float>(level_value);
  if (!(level >= 0.0f && level <= 1.0f)) {
    napi_throw_range_error(env, nullptr, "The level must be from 0.0 to 1.0");
    return nullptr;
  }
  const auto volume = static_cast<pa_volume_t>(std::lround(static_cast<double>(level) * PA_VOLUME_NORM));

  {
    Connection server;
    std::vector<Stream> streams;
    if (!server.Connect() || !server.DefaultSinkStreams(&streams)) return ThrowServerError(env, server.error());
    // Id 0 is a stream whose owner nobody knows, not a process: it names none.
    for (const Stream& stream : streams) {
      if (stream.pid != pid || pid == 0) continue;
      if (!server.SetLevel(stream, volume)) return ThrowServerError(env, server.error());
      break;
    }
  }
  napi_value undefined;
  CHECK(env, napi_get_undefined(env, &undefined));
  return undefined;
}

napi_value Init(napi_env env, napi_value exports) {
  // Plain data properties, in the Windows module's order.
  const auto plain = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  const napi_property_descriptor functions[] = {
      {"setVolume", nullptr, SetVolume, nullptr, nullptr, nullptr, plain, nullptr},
      {"getProcesses", nullptr, GetProcesses, nullptr, nullptr, nullptr, plain, nullptr},
  };
  CHECK(env, napi_define_properties(env, exports, 2, functions));
  return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, Init)
