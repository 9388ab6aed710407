// Control addon for the simulated Windows world: tests replace the world and
// read it back from JavaScript. The world object arrives fully defaulted from
// test/support/win32.js.
#include <node_api.h>

#include <string>

#include "world.h"

namespace {

// Each Node-API status in this addon ends up here, and a failure ends the process with a fatal
// error instead of throwing into JavaScript. The helpers below can therefore return plain values,
// and a wrongly typed field in a test's world stops the run at once.
void Check(napi_env env, napi_status status) {
  if (status != napi_ok) napi_fatal_error("win32sim control", NAPI_AUTO_LENGTH, "napi call failed", NAPI_AUTO_LENGTH);
  (void)env;
}

// A missing key is not an error: it comes back as undefined, which IsNull and Has then treat as
// absent. Passing that undefined on to Text, Number or Flag is what ends the process.
napi_value Get(napi_env env, napi_value object, const char* key) {
  napi_value value;
  Check(env, napi_get_named_property(env, object, key, &value));
  return value;
}

// Needed beside IsNull where an explicit null carries a meaning of its own, as for a device's
// volume and muted in WorldFrom.
bool IsUndefined(napi_env env, napi_value value) {
  napi_valuetype type;
  Check(env, napi_typeof(env, value, &type));
  return type == napi_undefined;
}

// Undefined counts as null here, so a key left out and a key set to null look the same to callers.
bool IsNull(napi_env env, napi_value value) {
  napi_valuetype type;
  Check(env, napi_typeof(env, value, &type));
  return type == napi_null || type == napi_undefined;
}

// Takes a JavaScript string only; numbers are not converted. The first call asks for the length in
// UTF-8 bytes, not characters, so "é" makes a buffer of 2.
std::string Text(napi_env env, napi_value value) {
  size_t length = 0;
  Check(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length));
  std::string text(length, '\0');
  // The size passed counts the terminator the call writes, hence the + 1; it lands on the zero
  // std::string already keeps past its last character. Passing just length would cut off the end
  // of the text.
  Check(env, napi_get_value_string_utf8(env, value, &text[0], length + 1, &length));
  return text;
}

// Does not parse text: "5" fails the check where 5 passes. Callers narrow the result themselves.
double Number(napi_env env, napi_value value) {
  double number;
  Check(env, napi_get_value_double(env, value, &number));
  return number;
}

// Calls `each(key, value)` for every own enumerable property of an object.
template <class Each>
void ForEachProperty(napi_env env, napi_value object, Each each) {
  // Keys arrive as strings even when they look like numbers, which is why Text can read them and
  // why pids and message ids are parsed back by the callers.
  napi_value keys;
  Check(env, napi_get_property_names(env, object, &keys));
  uint32_t count;
  Check(env, napi_get_array_length(env, keys, &count));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key, value;
    Check(env, napi_get_element(env, keys, i, &key));
    Check(env, napi_get_property(env, object, key, &value));
    each(Text(env, key), value);
  }
}

// Asks about presence, not truth: false, 0 and "" all count as given, while null and undefined do
// not. Optional fields are guarded with this so that the target struct keeps its own default.
bool Has(napi_env env, napi_value object, const char* key) {
  bool has = false;
  Check(env, napi_has_named_property(env, object, key, &has));
  return has && !IsNull(env, Get(env, object, key));
}

// Accepts real booleans only; a truthy 1 or "yes" ends the process.
bool Flag(napi_env env, napi_value value) {
  bool flag = false;
  Check(env, napi_get_value_bool(env, value, &flag));
  return flag;
}

// A state as the tests give it: a name, or the system's number.
int StateFrom(napi_env env, napi_value given, const char* const* names, const int* values, size_t count) {
  // names and values run in parallel, and count must match both. A number skips the table and is
  // returned as it is, so a test can set a state that has no name here.
  napi_valuetype type;
  Check(env, napi_typeof(env, given, &type));
  if (type == napi_number) return static_cast<int>(Number(env, given));
  const std::string name = Text(env, given);
  for (size_t i = 0; i < count; ++i)
    if (name == names[i]) return values[i];
  // This call does not return, so the function needs no value after it.
  napi_fatal_error("win32sim control", NAPI_AUTO_LENGTH, ("unknown state " + name).c_str(), NAPI_AUTO_LENGTH);
}

// A session as the tests give it: { pid, level, muted?, state?, displayName?,
// instance?, system?, shared?, peak? }.
win32sim::Session SessionFrom(napi_env env, napi_value given) {
  win32sim::Session session;
  // pid and level are read without Has, so a session lacking either ends the process. Each later
  // field is optional and leaves the struct's default in place.
  session.pid = static_cast<uint32_t>(Number(env, Get(env, given, "pid")));
  session.level = static_cast<float>(Number(env, Get(env, given, "level")));
  // The order matches kStates in SessionsValue, so "expired" is stored as 2 and read back as
  // "expired".
  static const char* const kNames[] = {"inactive", "active", "expired"};
  static const int kValues[] = {0, 1, 2};
  if (Has(env, given, "muted")) session.muted = Flag(env, Get(env, given, "muted"));
  if (Has(env, given, "peak")) session.peak = static_cast<float>(Number(env, Get(env, given, "peak")));
  if (Has(env, given, "state")) session.state = StateFrom(env, Get(env, given, "state"), kNames, kValues, 3);
  if (Has(env, given, "displayName"))
    session.displayName = win32sim::Utf16FromUtf8(Text(env, Get(env, given, "displayName")));
  if (Has(env, given, "iconPath")) session.iconPath = win32sim::Utf16FromUtf8(Text(env, Get(env, given, "iconPath")));
  if (Has(env, given, "instance")) session.instance = win32sim::Utf16FromUtf8(Text(env, Get(env, given, "instance")));
  if (Has(env, given, "system")) session.system = Flag(env, Get(env, given, "system"));
  if (Has(env, given, "shared")) session.shared = Flag(env, Get(env, given, "shared"));
  return session;
}

template <class Each>
void ForEachElement(napi_env env, napi_value array, Each each) {
  // The value must be an array, or the length call fails the check. The count is taken once,
  // before the first callback.
  uint32_t count;
  Check(env, napi_get_array_length(env, array, &count));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value element;
    Check(env, napi_get_element(env, array, i, &element));
    each(element);
  }
}

// Turns the callback's first argument into a complete world and touches no simulator state itself,
// so Reset and Change hand over a whole replacement rather than a patch. With no argument, given
// is undefined and the first Get ends the process.
win32sim::World WorldFrom(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value given;
  Check(env, napi_get_cb_info(env, info, &argc, &given, nullptr, nullptr));
  win32sim::World world;

  napi_value endpoint = Get(env, given, "endpoint");
  if (IsNull(env, endpoint))
    world.endpoint.reset();
  else
    world.endpoint = win32sim::Utf16FromUtf8(Text(env, endpoint));

  ForEachElement(env, Get(env, given, "sessions"),
                 [&](napi_value session) { world.sessions.push_back(SessionFrom(env, session)); });
  ForEachElement(env, Get(env, given, "devices"), [&](napi_value device) {
    win32sim::Device entry;
    entry.id = win32sim::Utf16FromUtf8(Text(env, Get(env, device, "id")));
    entry.name = win32sim::Utf16FromUtf8(Text(env, Get(env, device, "name")));
    // Any text other than "capture" gives 0, which State shows as "render".
    if (Has(env, device, "flow")) entry.flow = Text(env, Get(env, device, "flow")) == "capture" ? 1 : 0;
    static const char* const kStates[] = {"active", "disabled", "notpresent", "unplugged"};
    // These are the bits Windows uses for endpoint states, not positions: "unplugged" is 8,
    // although it is fourth in the list. State indexes its own table by the same bits.
    static const int kStateBits[] = {1, 2, 4, 8};
    if (Has(env, device, "state")) entry.state = StateFrom(env, Get(env, device, "state"), kStates, kStateBits, 4);
    // true: the default of every role; else the roles named.
    if (Has(env, device, "default")) {
      // A boolean sets every role or none. A list adds up the roles it names: ["console",
      // "communications"] gives 1 | 4 = 5. A name that is not known adds nothing.
      napi_value roles = Get(env, device, "default");
      bool isArray = false;
      Check(env, napi_is_array(env, roles, &isArray));
      if (!isArray) {
        entry.roles = Flag(env, roles) ? win32sim::kAllRoles : 0;
      } else {
        ForEachElement(env, roles, [&](napi_value role) {
          const std::string name = Text(env, role);
          entry.roles |= name == "console" ? 1u : name == "multimedia" ? 2u : name == "communications" ? 4u : 0u;
        });
      }
    }
    // Its own level and mute; null: it has no such control.
    bool given = false;
    // Has cannot tell null from a missing key, so presence is asked separately. With volume: null,
    // given is true and the value is not undefined, so the control is removed; with the key
    // missing or undefined, the struct's default stays; with 0.5, the next line stores it.
    Check(env, napi_has_named_property(env, device, "volume", &given));
    if (given && !Has(env, device, "volume") && !IsUndefined(env, Get(env, device, "volume"))) entry.volume.reset();
    if (Has(env, device, "volume")) entry.volume = static_cast<float>(Number(env, Get(env, device, "volume")));
    // The same three cases as for volume; given is overwritten here, so the order of these pairs
    // matters.
    Check(env, napi_has_named_property(env, device, "muted", &given));
    if (given && !Has(env, device, "muted") && !IsUndefined(env, Get(env, device, "muted"))) entry.muted.reset();
    if (Has(env, device, "muted")) entry.muted = Flag(env, Get(env, device, "muted"));
    if (Has(env, device, "peak")) entry.peak = static_cast<float>(Number(env, Get(env, device, "peak")));
    if (Has(env, device, "sessions"))
      ForEachElement(env, Get(env, device, "sessions"),
                     [&](napi_value session) { entry.sessions.push_back(SessionFrom(env, session)); });
    world.devices.push_back(std::move(entry));
  });
  ForEachProperty(env, Get(env, given, "versions"), [&](const std::string& file, napi_value text) {
    world.versions[win32sim::Utf16FromUtf8(file)] = win32sim::Utf16FromUtf8(Text(env, text));
  });
  ForEachProperty(env, Get(env, given, "resources"), [&](const std::string& source, napi_value text) {
    world.resources[win32sim::Utf16FromUtf8(source)] = win32sim::Utf16FromUtf8(Text(env, text));
  });
  ForEachProperty(env, Get(env, given, "stall"), [&](const std::string& op, napi_value ms) {
    world.stall[op] = static_cast<unsigned>(Number(env, ms));
  });

  // A path, { path, elevated }, or null for a process nobody may open.
  ForEachProperty(env, Get(env, given, "processes"), [&](const std::string& pid, napi_value given) {
    // Indexing creates the entry before the null test, so a process given as null is still listed,
    // with an empty value. That keeps it distinct from a pid the world does not mention at all.
    auto& entry = world.processes[static_cast<uint32_t>(std::stoul(pid))];
    if (IsNull(env, given)) return;
    napi_valuetype type;
    Check(env, napi_typeof(env, given, &type));
    win32sim::Process process;
    if (type == napi_string) {
      process.path = win32sim::Utf16FromUtf8(Text(env, given));
    } else {
      // In the object form path is required, while elevated and exited are false unless given as
      // true.
      process.path = win32sim::Utf16FromUtf8(Text(env, Get(env, given, "path")));
      process.elevated = Has(env, given, "elevated") && Flag(env, Get(env, given, "elevated"));
      process.exited = Has(env, given, "exited") && Flag(env, Get(env, given, "exited"));
      if (Has(env, given, "exitCode"))
        process.exitCode = static_cast<unsigned>(Number(env, Get(env, given, "exitCode")));
    }
    entry = process;
  });

  // acp is read without Has, so it must be present as a number.
  world.acp = static_cast<unsigned>(Number(env, Get(env, given, "acp")));

  ForEachProperty(env, Get(env, given, "fail"), [&](const std::string& op, napi_value failure) {
    win32sim::Failure entry;
    // The step through uint32_t keeps the bits of a failure code. 0x80070005 arrives as
    // 2147942405, too large for a signed 32-bit HRESULT; converted to unsigned first, it becomes
    // -2147024891, the same bit pattern. Casting the double straight to HRESULT would be out of
    // range.
    entry.status = static_cast<HRESULT>(static_cast<uint32_t>(Number(env, Get(env, failure, "hr"))));
    entry.at = static_cast<unsigned>(Number(env, Get(env, failure, "at")));
    // device and pid are optional, and keep the struct's defaults when left out; hr and at above
    // are not.
    if (Has(env, failure, "device")) entry.device = win32sim::Utf16FromUtf8(Text(env, Get(env, failure, "device")));
    if (Has(env, failure, "pid")) entry.pid = static_cast<uint32_t>(Number(env, Get(env, failure, "pid")));
    world.fail[op] = entry;
  });

  ForEachProperty(env, Get(env, given, "messages"), [&](const std::string& id, napi_value text) {
    // Base 0 lets the key choose its notation: "0x10" and "16" both give 16. A leading zero means
    // octal, so "010" gives 8.
    world.messages[static_cast<uint32_t>(std::stoul(id, nullptr, 0))] = win32sim::Utf16FromUtf8(Text(env, text));
  });

  // Read without Has, so the key has to be present as a boolean; undefined fails the check.
  napi_value log = Get(env, given, "log");
  bool keep = true;
  Check(env, napi_get_value_bool(env, log, &keep));
  world.log = keep;
  // The two switches default in opposite directions: enumeratorLags is off unless given as true,
  // endpointUnregisterWaits is on unless given as false.
  world.enumeratorLags = Has(env, given, "enumeratorLags") && Flag(env, Get(env, given, "enumeratorLags"));
  world.endpointUnregisterWaits =
      !Has(env, given, "endpointUnregisterWaits") || Flag(env, Get(env, given, "endpointUnregisterWaits"));
  return world;
}

// The nullptr returned reaches JavaScript as undefined.
napi_value Reset(napi_env env, napi_callback_info info) {
  win32sim::Reset(WorldFrom(env, info));
  return nullptr;
}

// change(world), where `restart: 'silent'` is the audio service dying and
// coming back without a word, `restart: 'down'` its dying and staying down,
// and `bounce: [id]` devices that go and come back within the change.
napi_value Change(napi_env env, napi_callback_info info) {
  // The same object carries the new world and the keys that only matter to the change, so the
  // argument is read here for restart and bounce and again by WorldFrom.
  size_t argc = 1;
  napi_value given;
  Check(env, napi_get_cb_info(env, info, &argc, &given, nullptr, nullptr));
  // A string other than "silent" or "down" leaves kNone, so a misspelt restart goes through as a
  // plain change. A boolean ends the process in Text.
  win32sim::Restart restart = win32sim::Restart::kNone;
  if (Has(env, given, "restart")) {
    const std::string how = Text(env, Get(env, given, "restart"));
    if (how == "silent") restart = win32sim::Restart::kSilent;
    if (how == "down") restart = win32sim::Restart::kDown;
  }
  // Stays empty when the key is missing or null. The ids are converted to UTF-16 just as WorldFrom
  // converts device ids, so the two can be compared.
  std::vector<std::wstring> bounce;
  if (Has(env, given, "bounce")) {
    napi_value list = Get(env, given, "bounce");
    uint32_t count = 0;
    Check(env, napi_get_array_length(env, list, &count));
    for (uint32_t i = 0; i < count; ++i) {
      napi_value id;
      Check(env, napi_get_element(env, list, i, &id));
      bounce.push_back(win32sim::Utf16FromUtf8(Text(env, id)));
    }
  }
  win32sim::Change(WorldFrom(env, info), restart, bounce);
  return nullptr;
}

// The length is passed explicitly, so text with a zero byte inside is not cut short there.
napi_value MakeString(napi_env env, const std::string& text) {
  napi_value value;
  Check(env, napi_create_string_utf8(env, text.data(), text.size(), &value));
  return value;
}

// Levels are stored as float, and widening them shows the rounding: 0.3 reads back as
// 0.30000001192092896, while 0.5 is exact. Tests have to compare with a tolerance.
napi_value MakeNumber(napi_env env, double number) {
  napi_value value;
  Check(env, napi_create_double(env, number, &value));
  return value;
}

void Set(napi_env env, napi_value object, const char* key, napi_value value) {
  Check(env, napi_set_named_property(env, object, key, value));
}

// Keeps the list's order, and gives an empty array, not null, for an empty list.
napi_value Strings(napi_env env, const std::vector<std::string>& list) {
  napi_value array;
  Check(env, napi_create_array_with_length(env, list.size(), &array));
  for (size_t i = 0; i < list.size(); ++i) Check(env, napi_set_element(env, array, i, MakeString(env, list[i])));
  return array;
}

// The sessions as { pid, level }, and with `muted` for a world given by devices.
napi_value SessionsValue(napi_env env, const std::vector<win32sim::Session>& list, bool with_mute) {
  // The array follows the order of the list. Without with_mute a session has pid and level only,
  // so tests can compare it with the short form they passed in.
  napi_value sessions;
  Check(env, napi_create_array_with_length(env, list.size(), &sessions));
  for (size_t i = 0; i < list.size(); ++i) {
    napi_value session, muted;
    Check(env, napi_create_object(env, &session));
    Set(env, session, "pid", MakeNumber(env, list[i].pid));
    Set(env, session, "level", MakeNumber(env, list[i].level));
    if (with_mute) {
      static const char* const kStates[] = {"inactive", "active", "expired"};
      Check(env, napi_get_boolean(env, list[i].muted, &muted));
      Set(env, session, "muted", muted);
      // StateFrom lets any number through, so the index is bounded first: a state of 7 or -1 is
      // shown as "inactive" instead of reading past the table.
      Set(env, session, "state", MakeString(env, kStates[list[i].state < 0 || list[i].state > 2 ? 0 : list[i].state]));
      Set(env, session, "instance", MakeString(env, win32sim::Utf8FromUtf16(list[i].instance)));
    }
    Check(env, napi_set_element(env, sessions, i, session));
  }
  return sessions;
}

napi_value State(napi_env env, napi_callback_info) {
  // Held until the function returns, so that threads taking the same lock cannot change the world
  // between the fields of one answer. The mutex is recursive, so this thread may take it again
  // further down.
  std::lock_guard<std::recursive_mutex> lock(win32sim::Lock());
  napi_value state, devices, live, apartment;
  Check(env, napi_create_object(env, &state));

  // A local copy, so each field below is built from the same world.
  const win32sim::World current = win32sim::Current();
  // A world given as one endpoint shows its sessions as it was given them.
  Set(env, state, "sessions", SessionsValue(env, current.sessions, false));
  Check(env, napi_create_array_with_length(env, current.devices.size(), &devices));
  for (size_t i = 0; i < current.devices.size(); ++i) {
    napi_value device;
    Check(env, napi_create_object(env, &device));
    Set(env, device, "id", MakeString(env, win32sim::Utf8FromUtf16(current.devices[i].id)));
    Set(env, device, "name", MakeString(env, win32sim::Utf8FromUtf16(current.devices[i].name)));
    const win32sim::Device& d = current.devices[i];
    napi_value volume, muted;
    // The reverse of WorldFrom: a control the device does not have is shown as null, never as 0 or
    // false, which are real settings.
    if (d.volume)
      volume = MakeNumber(env, *d.volume);
    else
      Check(env, napi_get_null(env, &volume));
    if (d.muted)
      Check(env, napi_get_boolean(env, *d.muted, &muted));
    else
      Check(env, napi_get_null(env, &muted));
    Set(env, device, "volume", volume);
    Set(env, device, "muted", muted);
    Set(env, device, "flow", MakeString(env, d.flow == 1 ? "capture" : "render"));
    // Indexed by the state bit itself, so the slots between the bits are blank: 4 gives
    // "notpresent" and 8 "unplugged", while a combination such as 3, or anything above 8, gives an
    // empty string.
    static const char* const kStates[] = {"", "active", "disabled", "", "notpresent", "", "", "", "unplugged"};
    Set(env, device, "state", MakeString(env, d.state <= 8 ? kStates[d.state] : ""));
    Set(env, device, "sessions", SessionsValue(env, current.devices[i].sessions, true));
    Check(env, napi_set_element(env, devices, i, device));
  }
  Set(env, state, "devices", devices);
  // The counters become doubles because that is what a JavaScript number is; they stay exact up to
  // 2 to the power of 53.
  Set(env, state, "registrations", MakeNumber(env, static_cast<double>(win32sim::Registrations())));
  Set(env, state, "events", MakeNumber(env, static_cast<double>(win32sim::Events())));
  Set(env, state, "pins", MakeNumber(env, static_cast<double>(win32sim::Pins())));

  const win32sim::Live counts = win32sim::LiveCounts();
  Check(env, napi_create_object(env, &live));
  Set(env, live, "objects", MakeNumber(env, counts.objects));
  Set(env, live, "strings", MakeNumber(env, counts.strings));
  Set(env, live, "handles", MakeNumber(env, counts.handles));
  Set(env, state, "live", live);

  Set(env, state, "calls", Strings(env, win32sim::Calls()));
  Set(env, state, "misuse", Strings(env, win32sim::Misuse()));

  // Anything other than None and Single is shown as "mta". The depth is filled in by the call, so
  // it has to come before the depth is read below.
  int depth = 0;
  const win32sim::Apartment kind = win32sim::ThreadApartment(&depth);
  Check(env, napi_create_object(env, &apartment));
  Set(env, apartment, "kind",
      MakeString(env, kind == win32sim::Apartment::None     ? "none"
                      : kind == win32sim::Apartment::Single ? "sta"
                                                            : "mta"));
  Set(env, apartment, "depth", MakeNumber(env, depth));
  Set(env, state, "apartment", apartment);
  return state;
}

// Notifies the module's delay-load hook as the loader would; answers "main" for
// the main executable's handle, null for no handle.
napi_value DelayHook(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value args[2];
  Check(env, napi_get_cb_info(env, info, &argc, args, nullptr, nullptr));
  // Kept in a local because the hook gets a bare pointer into it, which must stay valid for the
  // whole call.
  const std::string library = Text(env, args[1]);
  FARPROC result = win32sim::NotifyDelayHook(static_cast<unsigned>(Number(env, args[0])), library.c_str());
  if (!result) {
    napi_value null;
    Check(env, napi_get_null(env, &null));
    return null;
  }
  // A delay-load hook returns FARPROC for every kind of notification, even when it supplies a
  // module, so the result is cast back to a module handle before it is compared.
  return MakeString(env, reinterpret_cast<HMODULE>(result) == win32sim::MainExecutable() ? "main" : "other");
}

// Runs when the addon is loaded and fills the exports object it is given.
napi_value Init(napi_env env, napi_value exports) {
  const napi_property_descriptor functions[] = {
      {"reset", nullptr, Reset, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"state", nullptr, State, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"change", nullptr, Change, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"delayHook", nullptr, DelayHook, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  // The count comes from the array, so a new entry needs no other change. With napi_default the
  // functions are neither writable nor enumerable: a test can call them but not replace them by
  // assignment, and they do not show when the exports are listed.
  Check(env, napi_define_properties(env, exports, sizeof functions / sizeof functions[0], functions));
  return exports;
}

}  // namespace

// Registers Init with Node; node-gyp defines the module name from the build target.
NAPI_MODULE(NODE_GYP_MODULE_NAME, Init)
