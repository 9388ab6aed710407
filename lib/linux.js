'use strict';
// The API's adapter for Linux, over pulse: the streams on every sink as
// Apps with one output per stream, the sinks as devices, with Promise forms
// that never wait on the script thread and the server's own announcements
// to watch. Written for every Node.js from 12.13 on.
const { appsFromOutputs, devicesFromOutputs: devicesFrom, deviceArgument: device } = require('./apps');

// Linux process ids fit in 32 bits.
const MAX_PID = 0xffffffff;

// The sound server of a call: PULSE_SERVER as this thread's process.env has
// it (a worker's own), null for libpulse's default.
function serverNow() {
  const server = process.env.PULSE_SERVER;
  return typeof server === 'string' ? server : null;
}

// Streams of the server's own (id 0) are nobody's application.
const appsFrom = (outputs) => appsFromOutputs(outputs, { ownerless: true });

// Its calls: list, devices, set and mute (which answer whether they found
// the process), their Promise forms, and a watch source that lists from the
// server it watches.
/** @param {import('./engines').LinuxEngine} native */
function linuxAdapter(native) {
  return {
    list: () => appsFrom(native.getOutputs(serverNow())),
    listAsync: () => native.getOutputsAsync(serverNow()).then(appsFrom),
    devices: () => devicesFrom(native.getOutputs(serverNow())),
    devicesAsync: () => native.getOutputsAsync(serverNow()).then(devicesFrom),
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
        list: () => native.getOutputsAsync(server).then((outputs) => ({
          apps: appsFrom(outputs), devices: devicesFrom(outputs),
        })),
        watch: (listener, persistent) => native.watch(listener, persistent, server),
      };
    },
  };
}

module.exports = { adapter: linuxAdapter, MAX_PID };
