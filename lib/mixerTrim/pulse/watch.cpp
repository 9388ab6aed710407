// The Linux module's watches: watch() and watchMeters(), their server
// argument, the listener's errors and a peak watcher's readings; the
// arguments, the handle and the delivery are common/watch_handle.h's.
#include "watch.h"

#include <cmath>

#include "../common/arguments.h"
#include "../common/watch_handle.h"
#include "calls.h"
#include "connection_thread.h"

namespace mixer_trim {

namespace {

// A peak watcher's readings come no more often than this, and no less.
constexpr double kShortestInterval = 1;
constexpr double kLongestInterval = 60000;

napi_value ErrorOf(napi_env env, const Event& event) { return ServerError(env, event.error); }

napi_value Unstarted(napi_env env) { return ServerError(env, PA_ERR_INTERNAL); }

// watch(listener, persistent, server): the server it follows, whatever
// PULSE_SERVER says later; a machine without libpulse can watch nothing.
bool TakeServerArgument(napi_env env, napi_value* args, size_t count, Watcher* watcher) {
  if (!LibraryLoaded(env)) return false;
  if (!ServerFor(env, count >= 3 ? args[2] : nullptr, &watcher->server)) return ThrowLastError(env), false;
  return true;
}

bool Refuse(napi_env env, bool range, const char* text) {
  if (range) {
    napi_throw_range_error(env, nullptr, text);
  } else {
    napi_throw_type_error(env, nullptr, text);
  }
  return false;
}

bool NumberOf(napi_env env, napi_value value, double* number) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return ThrowLastError(env), false;
  if (type != napi_number) return false;
  return napi_get_value_double(env, value, number) == napi_ok;
}

// watchMeters(listener, persistent, server, interval, what, pids): `interval`
// ms between readings; `what` the sum of 1 (streams), 2 (sinks) and 4
// (sources); `pids`, when an array, the only processes whose streams are
// metered.
bool TakePeakArguments(napi_env env, napi_value* args, size_t count, Watcher* watcher) {
  if (!TakeServerArgument(env, args, count, watcher)) return false;
  double interval = 0, what = 0;
  if (count < 4 || !NumberOf(env, args[3], &interval))
    return Refuse(env, false, "The interval must be a number of milliseconds");
  if (!(interval >= kShortestInterval && interval <= kLongestInterval))
    return Refuse(env, true, "The interval must be from 1 to 60000 ms");
  if (count < 5 || !NumberOf(env, args[4], &what) || what != std::floor(what) || what < 1 || what > 7)
    return Refuse(env, true, "What is metered must be a sum of 1 (streams), 2 (sinks) and 4 (sources)");
  watcher->peaks = true;
  watcher->interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(interval));
  const int flags = static_cast<int>(what);
  watcher->wants.streams = (flags & 1) != 0;
  watcher->wants.outputs = (flags & 2) != 0;
  watcher->wants.inputs = (flags & 4) != 0;
  bool is_array = false;
  if (count >= 6 && napi_is_array(env, args[5], &is_array) != napi_ok) return ThrowLastError(env), false;
  if (!is_array) return true;
  uint32_t length = 0;
  if (napi_get_array_length(env, args[5], &length) != napi_ok) return ThrowLastError(env), false;
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element;
    double pid = 0;
    if (napi_get_element(env, args[5], i, &element) != napi_ok) return ThrowLastError(env), false;
    if (!NumberOf(env, element, &pid) || !(pid >= 1 && pid <= 4294967295.0) || pid != std::floor(pid))
      return Refuse(env, true, "Each pid must be a whole number from 1 to 4294967295");
    watcher->wants.pids.push_back(static_cast<uint32_t>(pid));
  }
  // An empty list meters no stream, not every one.
  if (length == 0) watcher->wants.streams = false;
  return true;
}

bool Push(napi_env env, napi_value array, uint32_t* at, napi_value value) {
  return value != nullptr && napi_set_element(env, array, (*at)++, value) == napi_ok;
}

napi_value Number(napi_env env, double number) {
  napi_value value;
  return napi_create_double(env, number, &value) == napi_ok ? value : nullptr;
}

// { streams: [pid, peak, ...], devices: [name, input, peak, ...] }: a pair
// for each stream, in the server's order.
napi_value ReadingOf(napi_env env, const Event& event) {
  napi_value reading, streams, devices;
  if (napi_create_object(env, &reading) != napi_ok ||
      napi_create_array_with_length(env, event.reading.streams.size() * 2, &streams) != napi_ok ||
      napi_create_array_with_length(env, event.reading.devices.size() * 3, &devices) != napi_ok)
    return nullptr;
  uint32_t at = 0;
  for (const Reading::Stream& stream : event.reading.streams) {
    if (!Push(env, streams, &at, Number(env, stream.pid)) || !Push(env, streams, &at, Number(env, stream.peak)))
      return nullptr;
  }
  at = 0;
  for (const Reading::Device& device : event.reading.devices) {
    napi_value name, input;
    if (napi_create_string_utf8(env, device.name.data(), device.name.size(), &name) != napi_ok ||
        napi_get_boolean(env, device.input, &input) != napi_ok || !Push(env, devices, &at, name) ||
        !Push(env, devices, &at, input) || !Push(env, devices, &at, Number(env, device.peak)))
      return nullptr;
  }
  if (napi_set_named_property(env, reading, "streams", streams) != napi_ok ||
      napi_set_named_property(env, reading, "devices", devices) != napi_ok)
    return nullptr;
  return reading;
}

// holdDevice(listener, persistent, server, name, input, level, muted): a
// device's name, whether it is a source, its level from 0 to MaxVolume(),
// and a mute to hold, or null or undefined to leave the mute alone.
bool TakeHoldArguments(napi_env env, napi_value* args, size_t count, Watcher* watcher) {
  if (!TakeServerArgument(env, args, count, watcher)) return false;
  napi_valuetype type = napi_undefined;
  if (count < 4 || napi_typeof(env, args[3], &type) != napi_ok || type != napi_string)
    return Refuse(env, false, "The device must be named by a string");
  if (!common::TakeString(env, args[3], &watcher->hold_device)) return false;
  bool input = false;
  if (count < 5 || napi_typeof(env, args[4], &type) != napi_ok || type != napi_boolean ||
      napi_get_value_bool(env, args[4], &input) != napi_ok)
    return Refuse(env, false, "Whether the device is an input must be a boolean");
  double level = 0;
  if (count < 6 || !NumberOf(env, args[5], &level)) return Refuse(env, false, "The level must be a number");
  if (!(level >= 0 && level <= MaxVolume())) return Refuse(env, true, "The level must be from 0.0 to maxVolume");
  int mute = -1;
  if (count >= 7 && napi_typeof(env, args[6], &type) != napi_ok) return ThrowLastError(env), false;
  if (count >= 7 && type == napi_boolean) {
    bool muted = false;
    if (napi_get_value_bool(env, args[6], &muted) != napi_ok) return ThrowLastError(env), false;
    mute = muted ? 1 : 0;
  } else if (count >= 7 && type != napi_undefined && type != napi_null) {
    return Refuse(env, false, "The mute must be a boolean, or null to leave it alone");
  }
  watcher->holds = true;
  watcher->hold_input = input;
  watcher->hold_level = static_cast<pa_volume_t>(std::lround(level * PA_VOLUME_NORM));
  watcher->hold_mute = mute;
  return true;
}

// watch(listener, persistent, server, quiet): with `quiet` true, the server
// is not asked whether it lives while it is quiet.
bool TakeQuietArgument(napi_env env, napi_value* args, size_t count, Watcher* watcher) {
  if (!TakeServerArgument(env, args, count, watcher)) return false;
  if (count < 4) return true;
  napi_value flag;
  if (napi_coerce_to_bool(env, args[3], &flag) != napi_ok || napi_get_value_bool(env, flag, &watcher->quiet) != napi_ok)
    return ThrowLastError(env), false;
  return true;
}

// { volume, muted }: what a hold found and put back.
napi_value RestoreOf(napi_env env, const Event& event) {
  napi_value restore, volume, muted;
  if (napi_create_object(env, &restore) != napi_ok || napi_create_double(env, event.from_level, &volume) != napi_ok ||
      napi_get_boolean(env, event.from_muted, &muted) != napi_ok ||
      napi_set_named_property(env, restore, "volume", volume) != napi_ok ||
      napi_set_named_property(env, restore, "muted", muted) != napi_ok)
    return nullptr;
  return restore;
}

}  // namespace

napi_value HoldDevice(napi_env env, napi_callback_info info) {
  return common::WatchFromScript<ConnectionThread, Watcher, Event, ErrorOf, 7, RestoreOf>(env, info, TakeHoldArguments,
                                                                                          Unstarted);
}

napi_value Watch(napi_env env, napi_callback_info info) {
  return common::WatchFromScript<ConnectionThread, Watcher, Event, ErrorOf, 4>(env, info, TakeQuietArgument, Unstarted);
}

napi_value WatchMeters(napi_env env, napi_callback_info info) {
  return common::WatchFromScript<ConnectionThread, Watcher, Event, ErrorOf, 6, ReadingOf>(env, info, TakePeakArguments,
                                                                                          Unstarted);
}

}  // namespace mixer_trim
