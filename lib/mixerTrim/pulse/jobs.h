// What passes between the script threads and the connection thread: a call's
// job, a watcher and what it is told (a script environment's state is
// common/environment.h's). Each field says which thread or lock owns it.
#pragma once

#include <node_api.h>
#include "libpulse.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../common/environment.h"
#include "../common/calls.h"
#include "../common/jobs.h"
#include "../common/worker.h"
#include "connection.h"
#include "meters.h"
#include "stream.h"

namespace mixer_trim {

using common::EnvState;

// One call, from the script thread that made it to the connection thread and
// back (common::Call). The script thread fills the input and then hands the
// job over; the connection thread owns it until it is finished.
struct Job : common::Call<Job> {
  // Input. kList and kSet are the raw calls, on the default sink: a listing
  // of its streams, and a level for every stream of `pid` on it. kLook sees
  // every sink and stream; kLevel and kMute change the streams of `pid` on
  // `device` (every sink when empty), kLevel keeping the channels' balance.
  // kDevices sees every sink and source; kDeviceLevel and kDeviceMute change
  // the sink (or, with `input`, the source) named `device`. With `input`,
  // kLevel and kMute change the recording streams of `pid` on the source
  // `device`; with `stream` other than PA_INVALID_INDEX, that stream alone.
  // kMove moves every stream of `pid` (recording with `input`) to the sink
  // (source) `device`; kDefault makes that device the default.
  enum class Kind { kList, kSet, kLook, kLevel, kMute, kDevices, kDeviceLevel, kDeviceMute, kMove, kDefault } kind;
  bool input = false;
  uint32_t stream = PA_INVALID_INDEX;
  uint32_t pid = 0;
  pa_volume_t volume = 0;
  bool muted = false;
  std::string device;
  // The sound server asked: PULSE_SERVER as the calling thread's process.env
  // gave it, unless the call named one; empty: libpulse's default.
  std::string server;
  Clock::time_point deadline;

  bool Reads() const { return kind == Kind::kList || kind == Kind::kLook || kind == Kind::kDevices; }
  bool ChangesDevice() const { return kind == Kind::kDeviceLevel || kind == Kind::kDeviceMute; }

  // Output: what the server looked like (shared by the listings answered
  // together), how many streams were set, or a failure.
  std::shared_ptr<const Snapshot> snapshot;
  uint32_t set = 0;
  int error = PA_OK;
};

// One watcher: a thread-safe function that tells its listener about a change
// or a failure; a peak watcher is told readings instead of changes.
struct Watcher : common::WatcherBase {
  // Set before the watcher is handed to the connection thread, then fixed.
  std::string server;
  // Asks nothing of a quiet server (no liveness probe): a hold's watch.
  bool quiet = false;
  bool peaks = false;
  MeterWants wants;
  Clock::duration interval{};
  // A hold: the sink (or, with hold_input, the source) named hold_device
  // kept at hold_level, and at hold_mute unless that is -1.
  bool holds = false;
  std::string hold_device;
  bool hold_input = false;
  pa_volume_t hold_level = 0;
  int hold_mute = -1;
  // Under the connection thread's lock: it has heard from its server at
  // least once.
  bool greeted = false;
  // The connection thread's own: when a peak watcher's next reading is due;
  // whether a hold has set its level once, when it last did, and whether
  // its device must be looked at.
  Clock::time_point next_reading{};
  bool hold_set = false;
  Clock::time_point hold_last{};
  bool hold_due = true;
};

// What a watcher's listener is told: a change (PA_OK) with, for a peak
// watcher, its reading and, for a hold, what it put back; or a failure.
struct Event {
  std::shared_ptr<Watcher> watcher;
  int error;
  Reading reading;
  // A hold's restore: the level and the mute it found.
  double from_level = 0;
  bool from_muted = false;

  bool IsChange() const { return error == PA_OK; }
};

}  // namespace mixer_trim
