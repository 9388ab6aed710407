// Control addon for the stand-in Core Audio world: tests replace the world,
// move it, and read back what the engine left.
#include <node_api.h>

#include <string>

#include "coreaudio_world.h"

namespace {

// Turns JavaScript objects into World values and back. The exported reset and change parse their
// argument through WorldFrom and hand the result to coreaudiosim, while state builds a new object
// from what coreaudiosim reports. No state is kept here, as the world lives behind the
// coreaudiosim functions. Each N-API status goes through Check, which aborts the process, so a
// field of the wrong type ends the test run instead of throwing.
void Check(napi_status status) {
  if (status != napi_ok) napi_fatal_error("coreaudio control", NAPI_AUTO_LENGTH, "napi call failed", NAPI_AUTO_LENGTH);
}

napi_valuetype TypeOf(napi_env env, napi_value value) {
  napi_valuetype type;
  Check(napi_typeof(env, value, &type));
  return type;
}

napi_value Get(napi_env env, napi_value object, const char* key) {
  napi_value value;
  Check(napi_get_named_property(env, object, key, &value));
  return value;
}

// A property that was never set reads as undefined, so missing, undefined and null all count as
// not given and the caller's default stands.
bool Given(napi_env env, napi_value object, const char* key) {
  const napi_valuetype type = TypeOf(env, Get(env, object, key));
  return type != napi_undefined && type != napi_null;
}

std::string Text(napi_env env, napi_value value) {
  size_t length = 0;
  // With no buffer the call only reports the length in bytes, without the terminator.
  Check(napi_get_value_string_utf8(env, value, nullptr, 0, &length));
  std::string text(length, '\0');
  // The size passed must count the terminator: for "abc" it is 4, and passing 3 would cut the text
  // to "ab".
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
  // A list left out is undefined and counts as empty. An object that is not an array gets past
  // this test and aborts in the length call.
  if (TypeOf(env, array) != napi_object) return;
  uint32_t count = 0;
  Check(napi_get_array_length(env, array, &count));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value element;
    Check(napi_get_element(env, array, i, &element));
    each(element);
  }
}

// { devices: [{ uid, name, output, input, volume, muted, settable, default }],
//   processes: [{ pid, bundle, running, devices }], version }
coreaudiosim::World WorldFrom(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value given;
  Check(napi_get_cb_info(env, info, &argc, &given, nullptr, nullptr));
  coreaudiosim::World world;
  // Without an object argument the result is the default world: no devices, no processes, version
  // 14.
  if (argc < 1 || TypeOf(env, given) != napi_object) return world;
  ForEach(env, Get(env, given, "devices"), [&](napi_value d) {
    coreaudiosim::Device device;
    // The uid is required: undefined is not a string, so Text would abort.
    device.uid = Text(env, Get(env, d, "uid"));
    device.name = Given(env, d, "name") ? Text(env, Get(env, d, "name")) : device.uid;
    device.output = Given(env, d, "output") && Flag(env, Get(env, d, "output"));
    device.input = Given(env, d, "input") && Flag(env, Get(env, d, "input"));
    // Left out, the volume stays nullopt, which means no level control; a volume of 0 is a control
    // turned fully down.
    if (Given(env, d, "volume")) device.volume = static_cast<float>(Number(env, Get(env, d, "volume")));
    if (Given(env, d, "muted")) device.muted = Flag(env, Get(env, d, "muted"));
    // Only an explicit false makes a device unsettable.
    device.settable = !Given(env, d, "settable") || Flag(env, Get(env, d, "settable"));
    // Takes a list such as ["output", "input"], which sets both flags. A bare string is not an
    // object, so ForEach skips it, and other words in the list have no effect.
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
    // These UIDs are not checked against the world's devices here.
    ForEach(env, Get(env, p, "devices"), [&](napi_value uid) { process.devices.push_back(Text(env, uid)); });
    world.processes.push_back(process);
  });
  if (Given(env, given, "version")) world.version = static_cast<int>(Number(env, Get(env, given, "version")));
  return world;
}

napi_value Reset(napi_env env, napi_callback_info info) {
  coreaudiosim::Reset(WorldFrom(env, info));
  return nullptr;
}

napi_value Change(napi_env env, napi_callback_info info) {
  // The argument is the whole new world, not a patch: a device left out is gone, and a field left
  // out takes its default, not its current value. The call holds the JavaScript thread until the
  // listeners have returned, so a listener that waits for that thread would hang.
  coreaudiosim::Change(WorldFrom(env, info));
  return nullptr;
}

void Set(napi_env env, napi_value object, const char* key, napi_value value) {
  Check(napi_set_named_property(env, object, key, value));
}

napi_value String(napi_env env, const std::string& text) {
  napi_value value;
  Check(napi_create_string_utf8(env, text.data(), text.size(), &value));
  return value;
}

napi_value Num(napi_env env, double number) {
  napi_value value;
  Check(napi_create_double(env, number, &value));
  return value;
}

napi_value State(napi_env env, napi_callback_info) {
  // A copy, so the references taken in the loop stay valid whatever happens to the world
  // meanwhile.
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
    // Widening the float shows in JavaScript: 0.1 set by a test reads back as 0.10000000149011612,
    // so compare with a tolerance.
    Set(env, device, "volume", d.volume ? Num(env, *d.volume) : null);
    if (d.muted)
      Check(napi_get_boolean(env, *d.muted, &muted));
    else
      muted = null;
    Set(env, device, "muted", muted);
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
  return state;
}

napi_value Init(napi_env env, napi_value exports) {
  const napi_property_descriptor functions[] = {
      {"reset", nullptr, Reset, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"change", nullptr, Change, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"state", nullptr, State, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  Check(napi_define_properties(env, exports, sizeof functions / sizeof functions[0], functions));
  return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, Init)
