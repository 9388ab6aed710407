// Control addon for the stand-in Core Audio world: tests replace the world,
// move it, and read back what the engine left.
#include <node_api.h>

#include <string>

#include "coreaudio_world.h"

namespace {

// Any failed call ends the whole process through napi_fatal_error instead of throwing into
// JavaScript. The helpers below can therefore return plain values, and an argument of the wrong
// type, such as a string where Flag wants a boolean, stops the test run at once.
void Check(napi_status status) {
  if (status != napi_ok) napi_fatal_error("coreaudio control", NAPI_AUTO_LENGTH, "napi call failed", NAPI_AUTO_LENGTH);
}

napi_valuetype TypeOf(napi_env env, napi_value value) {
  napi_valuetype type;
  Check(napi_typeof(env, value, &type));
  return type;
}

// A missing property comes back as undefined, not as a failure, which is what lets Given and the
// ForEach helpers treat absent fields as optional.
napi_value Get(napi_env env, napi_value object, const char* key) {
  napi_value value;
  Check(napi_get_named_property(env, object, key, &value));
  return value;
}

// Null counts as absent just like undefined, but false, 0 and an empty string count as given:
// volume: 0 sets a level, while volume: null leaves the field as the Device was constructed.
bool Given(napi_env env, napi_value object, const char* key) {
  const napi_valuetype type = TypeOf(env, Get(env, object, key));
  return type != napi_undefined && type != napi_null;
}

std::string Text(napi_env env, napi_value value) {
  size_t length = 0;
  // With a null buffer the call only reports the length in bytes, without the terminator. The
  // second call needs room for that terminator, so "abc" gives length 3 and a buffer size of 4,
  // the last byte landing on the string's own terminator.
  Check(napi_get_value_string_utf8(env, value, nullptr, 0, &length));
  std::string text(length, '\0');
  Check(napi_get_value_string_utf8(env, value, &text[0], length + 1, &length));
  return text;
}

bool Flag(napi_env env, napi_value value) {
  bool flag = false;
  Check(napi_get_value_bool(env, value, &flag));
  return flag;
}

double Number(napi_env env, napi_value value) {
  double number = 0;
  Check(napi_get_value_double(env, value, &number));
  return number;
}

template <class Each>
void ForEach(napi_env env, napi_value array, Each each) {
  // An absent or null list means no iterations. So does a bare string, so default: "output" has no
  // effect where default: ["output"] does. An object that isn't an array passes this test and then
  // fails the length check.
  if (TypeOf(env, array) != napi_object) return;
  uint32_t count = 0;
  Check(napi_get_array_length(env, array, &count));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value element;
    Check(napi_get_element(env, array, i, &element));
    each(element);
  }
}

// { [n]: value } of an object, each key a channel number.
template <class Each>
void ForEachChannel(napi_env env, napi_value object, Each each) {
  if (TypeOf(env, object) != napi_object) return;
  napi_value keys;
  uint32_t count = 0;
  // Property names arrive as strings even when the object was written with numeric keys, so Text
  // can read them and stoul turns "2" back into channel 2.
  Check(napi_get_property_names(env, object, &keys));
  Check(napi_get_array_length(env, keys, &count));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key, value;
    Check(napi_get_element(env, keys, i, &key));
    Check(napi_get_property(env, object, key, &value));
    each(static_cast<uint32_t>(std::stoul(Text(env, key))), value);
  }
}

std::vector<std::string> Uids(napi_env env, napi_value array) {
  std::vector<std::string> uids;
  ForEach(env, array, [&](napi_value uid) { uids.push_back(Text(env, uid)); });
  return uids;
}

// { devices: [{ uid, name, output, input, volume, channels, mutes, stereo,
//   muted, settable, step, latency, default }], processes: [{ pid, bundle,
//   running, runningInput, devices }], version, grows, restart }
coreaudiosim::World WorldFrom(napi_env env, napi_value given) {
  coreaudiosim::World world;
  // Calling with no argument yields a default-constructed World.
  if (TypeOf(env, given) != napi_object) return world;
  ForEach(env, Get(env, given, "devices"), [&](napi_value d) {
    coreaudiosim::Device device;
    // The uid is the one required field of a device: Text stops the process if it is undefined.
    // The name falls back to it.
    device.uid = Text(env, Get(env, d, "uid"));
    device.name = Given(env, d, "name") ? Text(env, Get(env, d, "name")) : device.uid;
    // Given has to come first, because Flag fails on undefined; a missing field thus reads as
    // false.
    device.output = Given(env, d, "output") && Flag(env, Get(env, d, "output"));
    device.input = Given(env, d, "input") && Flag(env, Get(env, d, "input"));
    if (Given(env, d, "volume")) device.volume = static_cast<float>(Number(env, Get(env, d, "volume")));
    if (Given(env, d, "muted")) device.muted = Flag(env, Get(env, d, "muted"));
    ForEachChannel(env, Get(env, d, "channels"),
                   [&](uint32_t n, napi_value level) { device.channels[n] = static_cast<float>(Number(env, level)); });
    ForEachChannel(env, Get(env, d, "mutes"),
                   [&](uint32_t n, napi_value muted) { device.mutes[n] = Flag(env, muted); });
    if (Given(env, d, "stereo")) {
      // Only the first two entries are used: [3, 4] fills stereo[0] with 3 and stereo[1] with 4, a
      // third would be ignored, and a single entry replaces just the first slot.
      uint32_t i = 0;
      ForEach(env, Get(env, d, "stereo"), [&](napi_value n) {
        if (i < 2) device.stereo[i++] = static_cast<uint32_t>(Number(env, n));
      });
    }
    if (Given(env, d, "settable")) {
      const napi_value settable = Get(env, d, "settable");
      // Any string selects kChannels, whatever its text; true selects kAll and false kNone. The
      // string test must precede Flag, which accepts only booleans.
      if (TypeOf(env, settable) == napi_string)
        device.settable = coreaudiosim::Settable::kChannels;
      else
        device.settable = Flag(env, settable) ? coreaudiosim::Settable::kAll : coreaudiosim::Settable::kNone;
    }
    if (Given(env, d, "step")) device.step = static_cast<float>(Number(env, Get(env, d, "step")));
    if (Given(env, d, "latency")) device.latency = static_cast<int>(Number(env, Get(env, d, "latency")));
    // One device may be the default for both directions; kinds other than these two are ignored.
    ForEach(env, Get(env, d, "default"), [&](napi_value kind) {
      const std::string k = Text(env, kind);
      if (k == "output") device.defaultOutput = true;
      if (k == "input") device.defaultInput = true;
    });
    world.devices.push_back(device);
  });
  ForEach(env, Get(env, given, "processes"), [&](napi_value p) {
    coreaudiosim::Process process;
    process.pid = static_cast<int>(Number(env, Get(env, p, "pid")));
    process.bundle = Given(env, p, "bundle") ? Text(env, Get(env, p, "bundle")) : std::string();
    process.running = Given(env, p, "running") && Flag(env, Get(env, p, "running"));
    process.runningInput = Given(env, p, "runningInput") && Flag(env, Get(env, p, "runningInput"));
    // Its output devices, or { output, input }.
    const napi_value devices = Get(env, p, "devices");
    bool array = false;
    // Arrays also report napi_object from typeof, so this separate test tells the two forms apart.
    // ["a"] fills outputs alone, while { input: ["b"] } leaves outputs empty and fills inputs.
    if (TypeOf(env, devices) == napi_object) Check(napi_is_array(env, devices, &array));
    if (array) {
      process.outputs = Uids(env, devices);
    } else if (TypeOf(env, devices) == napi_object) {
      process.outputs = Uids(env, Get(env, devices, "output"));
      process.inputs = Uids(env, Get(env, devices, "input"));
    }
    world.processes.push_back(process);
  });
  if (Given(env, given, "version")) world.version = static_cast<int>(Number(env, Get(env, given, "version")));
  if (Given(env, given, "grows")) world.grows = static_cast<int>(Number(env, Get(env, given, "grows")));
  return world;
}

napi_value Argument(napi_env env, napi_callback_info info) {
  // On entry argc is the capacity of the buffer, on return the number of arguments actually
  // passed. Extra arguments are dropped.
  size_t argc = 1;
  napi_value given = nullptr;
  Check(napi_get_cb_info(env, info, &argc, &given, nullptr, nullptr));
  if (argc < 1) Check(napi_get_undefined(env, &given));
  return given;
}

napi_value Reset(napi_env env, napi_callback_info info) {
  coreaudiosim::Reset(WorldFrom(env, Argument(env, info)));
  // A null napi_value reaches JavaScript as undefined.
  return nullptr;
}

// The argument is converted from scratch, not merged with the current world, so a device or field
// left out is absent from, or at its default in, the World handed on.
napi_value Change(napi_env env, napi_callback_info info) {
  const napi_value given = Argument(env, info);
  // The type test guards Get, which would fail on undefined when change() is called without an
  // argument.
  const bool restart =
      TypeOf(env, given) == napi_object && Given(env, given, "restart") && Flag(env, Get(env, given, "restart"));
  coreaudiosim::Change(WorldFrom(env, given), restart);
  return nullptr;
}

void Set(napi_env env, napi_value object, const char* key, napi_value value) {
  Check(napi_set_named_property(env, object, key, value));
}

napi_value String(napi_env env, const std::string& text) {
  napi_value value;
  // Passing the size explicitly keeps any embedded zero bytes.
  Check(napi_create_string_utf8(env, text.data(), text.size(), &value));
  return value;
}

napi_value Num(napi_env env, double number) {
  napi_value value;
  Check(napi_create_double(env, number, &value));
  return value;
}

napi_value State(napi_env env, napi_callback_info) {
  // Held by value, so the device references taken in the loop stay valid throughout.
  const coreaudiosim::World world = coreaudiosim::Current();
  napi_value state, devices, misuse, null;
  Check(napi_get_null(env, &null));
  Check(napi_create_object(env, &state));
  Check(napi_create_array_with_length(env, world.devices.size(), &devices));
  for (size_t i = 0; i < world.devices.size(); ++i) {
    const coreaudiosim::Device& d = world.devices[i];
    napi_value device, muted;
    Check(napi_create_object(env, &device));
    Set(env, device, "uid", String(env, d.uid));
    // Null marks a device without a volume, distinct from a volume of 0. Levels were narrowed to
    // float on the way in, so a stored 0.1 reads back as about 0.10000000149, while 0.5 is exact.
    Set(env, device, "volume", d.volume ? Num(env, *d.volume) : null);
    if (d.muted)
      Check(napi_get_boolean(env, *d.muted, &muted));
    else
      muted = null;
    Set(env, device, "muted", muted);
    napi_value channels, mutes;
    // Channels and mutes are always objects, empty when there are none, keyed by decimal channel
    // number as ForEachChannel expects.
    Check(napi_create_object(env, &channels));
    for (const auto& [n, level] : d.channels) Set(env, channels, std::to_string(n).c_str(), Num(env, level));
    Set(env, device, "channels", channels);
    Check(napi_create_object(env, &mutes));
    for (const auto& [n, on] : d.mutes) {
      napi_value flag;
      Check(napi_get_boolean(env, on, &flag));
      Set(env, mutes, std::to_string(n).c_str(), flag);
    }
    Set(env, device, "mutes", mutes);
    Check(napi_set_element(env, devices, static_cast<uint32_t>(i), device));
  }
  Set(env, state, "devices", devices);
  Set(env, state, "listeners", Num(env, static_cast<double>(coreaudiosim::Listeners())));
  Set(env, state, "strings", Num(env, static_cast<double>(coreaudiosim::LiveStrings())));
  const std::vector<std::string> found = coreaudiosim::Misuse();
  Check(napi_create_array_with_length(env, found.size(), &misuse));
  for (size_t i = 0; i < found.size(); ++i)
    Check(napi_set_element(env, misuse, static_cast<uint32_t>(i), String(env, found[i])));
  Set(env, state, "misuse", misuse);
  napi_value runLoop;
  if (coreaudiosim::RunLoopIsMain())
    runLoop = String(env, "main");
  else
    runLoop = null;
  Set(env, state, "runLoop", runLoop);
  Set(env, state, "held", Num(env, static_cast<double>(coreaudiosim::Held())));
  return state;
}

napi_value Init(napi_env env, napi_value exports) {
  const napi_property_descriptor functions[] = {
      {"reset", nullptr, Reset, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"change", nullptr, Change, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"state", nullptr, State, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  // The count follows the table, so a new function needs only a new row. With napi_default the
  // exported properties are read-only and not enumerable.
  Check(napi_define_properties(env, exports, sizeof functions / sizeof functions[0], functions));
  return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, Init)
