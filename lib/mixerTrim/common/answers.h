// How an engine's answer becomes script values cheaply. Node-API pays a call
// per property and per string, so a listing built object by object costs
// tens of times what the script pays for the same objects. Two ways out:
//  - Packed: every number of an answer in one Float64Array and each distinct
//    string once in one array, [numbers, strings], its streams grouped into
//    apps; lib/answers.js builds the API's objects from it with object
//    literals, in one shape for every engine. The adapters use it, and the
//    Promises that one look answers share one.
//  - Shape: the documented raw answers' objects, with their property keys
//    and their repeated strings made once per answer.
#pragma once

#include <node_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "environment.h"

namespace mixer_trim {
namespace common {

// The numbers and strings of one answer, in the order the reader takes them.
class Packed {
 public:
  void Number(double value) { numbers_.push_back(value); }
  void Flag(bool value) { numbers_.push_back(value ? 1 : 0); }
  // A level or a mute that the system may not have: NaN for null.
  void Optional(bool has, double value) { numbers_.push_back(has ? value : std::nan("")); }
  // A string that may be missing (empty): NaN for null.
  void StringOrNull(const std::string& text) {
    if (text.empty())
      numbers_.push_back(std::nan(""));
    else
      String(text);
  }
  // A string, as its index among the answer's distinct strings.
  void String(const std::string& text) {
    auto found = index_.find(text);
    if (found == index_.end()) {
      found = index_.emplace(text, static_cast<double>(strings_.size())).first;
      strings_.push_back(&found->first);
    }
    numbers_.push_back(found->second);
  }

  // [Float64Array, strings]; null with an exception pending.
  napi_value Make(napi_env env) const {
    napi_value buffer, numbers, strings, result;
    void* bytes = nullptr;
    const size_t size = numbers_.size() * sizeof(double);
    THROW_IF_FAILED(env, napi_create_arraybuffer(env, size, &bytes, &buffer));
    if (size > 0) std::memcpy(bytes, numbers_.data(), size);
    THROW_IF_FAILED(env, napi_create_typedarray(env, napi_float64_array, numbers_.size(), buffer, 0, &numbers));
    THROW_IF_FAILED(env, napi_create_array_with_length(env, strings_.size(), &strings));
    for (size_t i = 0; i < strings_.size(); ++i) {
      napi_value text;
      THROW_IF_FAILED(env, napi_create_string_utf8(env, strings_[i]->data(), strings_[i]->size(), &text));
      THROW_IF_FAILED(env, napi_set_element(env, strings, static_cast<uint32_t>(i), text));
    }
    THROW_IF_FAILED(env, napi_create_array_with_length(env, 2, &result));
    THROW_IF_FAILED(env, napi_set_element(env, result, 0, numbers));
    THROW_IF_FAILED(env, napi_set_element(env, result, 1, strings));
    return result;
  }

 private:
  std::vector<double> numbers_;
  std::unordered_map<std::string, double> index_;
  std::vector<const std::string*> strings_;
};

// A device and a stream as every engine packs them.
struct PackedDevice {
  std::string id;
  std::string name;
  bool input;
  bool is_default;
  bool has_volume;
  double volume;
  bool has_mute;
  bool muted;
};

struct PackedStream {
  uint32_t pid;
  std::string name;
  std::string title;
  // Empty: the stream is on no device (yet), which the script sees as null.
  std::string device;
  double volume;
  bool muted;
  // A recording stream; the id that names it while it lives and its own
  // name; the owner's executable and the icon the system names for it.
  // Each empty where there is none (null to the script).
  bool input = false;
  std::string id;
  std::string stream_name;
  std::string path;
  std::string icon;
};

// The devices as both layouts hold them, six numbers each.
inline void PackDevices(Packed* packed, const std::vector<PackedDevice>& devices) {
  for (const PackedDevice& d : devices) {
    packed->String(d.id);
    packed->String(d.name);
    packed->Flag(d.input);
    packed->Flag(d.is_default);
    packed->Optional(d.has_volume, d.volume);
    packed->Optional(d.has_mute, d.muted ? 1 : 0);
  }
}

// The layout lib/answers.js reads: [devices, apps, then for each device:
// id, name, kind (1: input), isDefault, volume, muted (NaN: none), then for
// each app: pid, name, title, path, icon, outputs, inputs, then for each
// output and then each input: device (NaN: none), volume, muted, id, name].
// The streams are grouped by process in the order each process first
// appears, named after its first stream; a path or an icon is the first
// stream's that has one, NaN where none has.
inline void Pack(Packed* packed, const std::vector<PackedDevice>& devices, const std::vector<PackedStream>& streams) {
  std::vector<std::vector<const PackedStream*>> apps;
  std::unordered_map<uint32_t, size_t> app_of;
  for (const PackedStream& stream : streams) {
    auto found = app_of.emplace(stream.pid, apps.size());
    if (found.second) apps.emplace_back();
    apps[found.first->second].push_back(&stream);
  }
  packed->Number(static_cast<double>(devices.size()));
  packed->Number(static_cast<double>(apps.size()));
  PackDevices(packed, devices);
  for (const std::vector<const PackedStream*>& app : apps) {
    std::string path, icon;
    size_t inputs = 0;
    for (const PackedStream* stream : app) {
      if (path.empty()) path = stream->path;
      if (icon.empty()) icon = stream->icon;
      if (stream->input) ++inputs;
    }
    packed->Number(app.front()->pid);
    packed->String(app.front()->name);
    packed->String(app.front()->title);
    packed->StringOrNull(path);
    packed->StringOrNull(icon);
    packed->Number(static_cast<double>(app.size() - inputs));
    packed->Number(static_cast<double>(inputs));
    for (bool input : {false, true}) {
      for (const PackedStream* stream : app) {
        if (stream->input != input) continue;
        packed->StringOrNull(stream->device);
        packed->Number(stream->volume);
        packed->Flag(stream->muted);
        packed->StringOrNull(stream->id);
        packed->StringOrNull(stream->stream_name);
      }
    }
  }
}

// The raw listings' layout, which keeps the playback streams in the
// system's order: [devices, streams, the devices as Pack's, then for each stream: pid,
// name, title, device, volume, muted]. The environment's builder
// (RawObjects) makes the documented objects of it.
inline void PackFlat(Packed* packed, const std::vector<PackedDevice>& devices,
                     const std::vector<PackedStream>& streams) {
  size_t outputs = 0;
  for (const PackedStream& stream : streams) outputs += stream.input ? 0 : 1;
  packed->Number(static_cast<double>(devices.size()));
  packed->Number(static_cast<double>(outputs));
  PackDevices(packed, devices);
  for (const PackedStream& stream : streams) {
    if (stream.input) continue;
    packed->Number(stream.pid);
    packed->String(stream.name);
    packed->String(stream.title);
    packed->StringOrNull(stream.device);
    packed->Number(stream.volume);
    packed->Flag(stream.muted);
  }
}

// One answer in one of the two layouts (Pack or PackFlat), made a value.
using Layout = void (*)(Packed*, const std::vector<PackedDevice>&, const std::vector<PackedStream>&);
template <Layout layout>
napi_value MakePacked(napi_env env, const std::vector<PackedDevice>& devices,
                      const std::vector<PackedStream>& streams = {}) {
  Packed packed;
  layout(&packed, devices, streams);
  return packed.Make(env);
}

// The builder of the raw listings' objects, compiled once per environment:
// object literals cost the script a fraction of what Node-API pays per
// property. It takes PackFlat's [numbers, strings] and whether the answer
// has streams, and gives { devices[, streams] } in the documented shape.
constexpr const char kRawBuilder[] =
    "(function (packed, withStreams) {\n"
    "  var n = packed[0], s = packed[1], devices = [], streams = [], at = 2, i;\n"
    "  for (i = 0; i < n[0]; i++, at += 6) devices.push({ id: s[n[at]], name: s[n[at + 1]],\n"
    "    kind: n[at + 2] === 1 ? 'input' : 'output', isDefault: n[at + 3] === 1,\n"
    "    volume: n[at + 4] !== n[at + 4] ? null : n[at + 4],\n"
    "    muted: n[at + 5] !== n[at + 5] ? null : n[at + 5] === 1 });\n"
    "  if (!withStreams) return { devices: devices };\n"
    "  for (i = 0; i < n[1]; i++, at += 6) streams.push({ id: n[at], name: s[n[at + 1]], title: s[n[at + 2]],\n"
    "    device: n[at + 3] !== n[at + 3] ? null : s[n[at + 3]], volume: n[at + 4], muted: n[at + 5] === 1 });\n"
    "  return { devices: devices, streams: streams };\n"
    "})";

// Compiles the builder into `state`; false with an exception pending.
inline bool CompileBuilder(napi_env env, EnvState* state) {
  napi_value source, builder;
  if (napi_create_string_utf8(env, kRawBuilder, sizeof kRawBuilder - 1, &source) != napi_ok)
    return ThrowLastError(env), false;
  if (napi_run_script(env, source, &builder) != napi_ok) return ThrowLastError(env), false;
  if (napi_create_reference(env, builder, 1, &state->builder) != napi_ok) return ThrowLastError(env), false;
  return true;
}

// The documented objects of `packed` (PackFlat's); null with an exception pending.
inline napi_value RawObjects(napi_env env, const EnvState& state, napi_value packed, bool with_streams) {
  napi_value builder, global, args[2], result;
  if (packed == nullptr) return nullptr;
  args[0] = packed;
  THROW_IF_FAILED(env, napi_get_reference_value(env, state.builder, &builder));
  THROW_IF_FAILED(env, napi_get_global(env, &global));
  THROW_IF_FAILED(env, napi_get_boolean(env, with_streams, &args[1]));
  THROW_IF_FAILED(env, napi_call_function(env, global, builder, 2, args, &result));
  return result;
}

// The packed answer of `look`, made by `make` once for every Promise of
// that look that this environment answers (the calls answered together
// share one look).
template <class Look>
napi_value SharedPacked(napi_env env, const std::shared_ptr<EnvState>& state, const std::shared_ptr<const Look>& look,
                        const void* form, napi_value (*make)(napi_env, const Look&)) {
  if (!state) return make(env, *look);
  napi_value value = nullptr;
  if (state->packed != nullptr && state->packed_look == look && state->packed_form == form &&
      napi_get_reference_value(env, state->packed, &value) == napi_ok && value != nullptr)
    return value;
  value = make(env, *look);
  if (value == nullptr) return nullptr;
  if (state->packed != nullptr) napi_delete_reference(env, state->packed);
  state->packed = nullptr;
  if (napi_create_reference(env, value, 1, &state->packed) == napi_ok) {
    state->packed_look = look;
    state->packed_form = form;
  }
  return value;
}

// Objects of one shape for one answer: the keys are made once, and each
// distinct string value once.
template <size_t N>
class Shape {
 public:
  // False with an exception pending.
  bool Begin(napi_env env, const char* const (&keys)[N]) {
    env_ = env;
    for (size_t i = 0; i < N; ++i) {
      if (napi_create_string_utf8(env, keys[i], NAPI_AUTO_LENGTH, &keys_[i]) != napi_ok) return false;
    }
    return true;
  }
  napi_value String(const std::string& text) {
    auto found = strings_.find(text);
    if (found != strings_.end()) return found->second;
    napi_value value = nullptr;
    if (napi_create_string_utf8(env_, text.data(), text.size(), &value) != napi_ok) return nullptr;
    strings_.emplace(text, value);
    return value;
  }
  napi_value Number(double number) {
    napi_value value = nullptr;
    napi_create_double(env_, number, &value);
    return value;
  }
  napi_value Boolean(bool flag) {
    napi_value value = nullptr;
    napi_get_boolean(env_, flag, &value);
    return value;
  }
  napi_value Null() {
    napi_value value = nullptr;
    napi_get_null(env_, &value);
    return value;
  }
  // An object with `values` in the keys' order; null where one is missing
  // or Node-API fails.
  napi_value Make(const napi_value (&values)[N]) {
    napi_value object;
    if (napi_create_object(env_, &object) != napi_ok) return nullptr;
    for (size_t i = 0; i < N; ++i) {
      if (values[i] == nullptr || napi_set_property(env_, object, keys_[i], values[i]) != napi_ok) return nullptr;
    }
    return object;
  }

 private:
  napi_env env_ = nullptr;
  napi_value keys_[N];
  std::unordered_map<std::string, napi_value> strings_;
};

}  // namespace common
}  // namespace mixer_trim
