'use strict';
// The API's adapter for Linux, over pulse: the streams on every sink as
// Apps with one output per stream, the sinks as devices, with Promise forms
// that never wait on the script thread and the server's own announcements
// to watch. Written for every Node.js from 12.13 on.
const { deviceArgument: device } = require('./apps');
const { appsOf, devicesOf } = require('./answers');

// Linux process ids fit in 32 bits.
const MAX_PID = 0xffffffff;

// A call's server: PULSE_SERVER as the calling thread's process.env has it
// when the call is made (a worker's own), read once, here, where it costs
// the least; unset, the module takes libpulse's default. A watcher's is
// fixed when it starts: its listings go where its announcements come from,
// whatever PULSE_SERVER says later.
function serverNow() {
  const server = process.env.PULSE_SERVER;
  return typeof server === 'string' ? server : null;
}

// Streams of the server's own (pid 0) are nobody's application.
const appsFrom = (packed) => appsOf(packed, true);

// Its calls: list, devices, set and mute (which answer whether they found
// the process), their Promise forms, and a watch source that lists from the
// server it watches.
/** @param {import('./engines').LinuxEngine} native */
function linuxAdapter(native) {
  return {
    list: () => appsFrom(native.packOutputs(serverNow())),
    listAsync: () => native.packOutputsAsync(serverNow()).then(appsFrom),
    devices: (kind) => devicesOf(native.packDevices(serverNow()), kind),
    devicesAsync: (kind) => native.packDevicesAsync(serverNow()).then((found) => devicesOf(found, kind)),
    setDevice: (id, input, volume) => native.setDeviceLevel(id, input, volume, serverNow()) > 0,
    setDeviceAsync: (id, input, volume) => native.setDeviceLevelAsync(id, input, volume, serverNow()).then((n) => n > 0),
    muteDevice: (id, input, muted) => native.setDeviceMute(id, input, muted, serverNow()) > 0,
    muteDeviceAsync: (id, input, muted) => native.setDeviceMuteAsync(id, input, muted, serverNow()).then((n) => n > 0),
    set: (pid, volume, id) => native.setOutputsVolume(pid, volume, device(id), serverNow()) > 0,
    setAsync: (pid, volume, id) =>
      native.setOutputsVolumeAsync(pid, volume, device(id), serverNow()).then((count) => count > 0),
    mute: (pid, muted, id) => native.setOutputsMuted(pid, muted, device(id), serverNow()) > 0,
    muteAsync: (pid, muted, id) =>
      native.setOutputsMutedAsync(pid, muted, device(id), serverNow()).then((count) => count > 0),
    maxVolume: native.maxVolume,
    // A watcher follows the server it was started on, whatever PULSE_SERVER
    // says later.
    watchSource() {
      const server = serverNow();
      return {
        list: () => native.packOutputsAsync(server).then((packed) => ({
          apps: appsFrom(packed), devices: devicesOf(packed, 'output'),
        })),
        watch: (listener, persistent) => native.watch(listener, persistent, server),
      };
    },
  };
}

module.exports = { adapter: linuxAdapter, MAX_PID };
