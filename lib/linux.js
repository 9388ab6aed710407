'use strict';
// The API's adapter for Linux, over pulse: the streams on every sink as
// Apps with one output per stream, the sinks as devices, with Promise forms
// that never wait on the script thread and the server's own announcements
// to watch. Written for every Node.js from 12.13 on.
const { appsFromOutputs, devicesFromOutputs: devicesFrom, deviceArgument: device } = require('./apps');

// Linux process ids fit in 32 bits.
const MAX_PID = 0xffffffff;

// A call's server is the module's to find: null is PULSE_SERVER as the
// calling thread's process.env has it when the call is made (a worker's own).
const ENV = null;

// A watcher's server, fixed when it starts: its listings go where its
// announcements come from, whatever PULSE_SERVER says later.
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
    list: () => appsFrom(native.getOutputs(ENV)),
    listAsync: () => native.getOutputsAsync(ENV).then(appsFrom),
    devices: (kind) => devicesFrom(native.getDevices(ENV), kind),
    devicesAsync: (kind) => native.getDevicesAsync(ENV).then((found) => devicesFrom(found, kind)),
    setDevice: (id, input, volume) => native.setDeviceLevel(id, input, volume, ENV) > 0,
    setDeviceAsync: (id, input, volume) => native.setDeviceLevelAsync(id, input, volume, ENV).then((n) => n > 0),
    muteDevice: (id, input, muted) => native.setDeviceMute(id, input, muted, ENV) > 0,
    muteDeviceAsync: (id, input, muted) => native.setDeviceMuteAsync(id, input, muted, ENV).then((n) => n > 0),
    set: (pid, volume, id) => native.setOutputsVolume(pid, volume, device(id), ENV) > 0,
    setAsync: (pid, volume, id) =>
      native.setOutputsVolumeAsync(pid, volume, device(id), ENV).then((count) => count > 0),
    mute: (pid, muted, id) => native.setOutputsMuted(pid, muted, device(id), ENV) > 0,
    muteAsync: (pid, muted, id) =>
      native.setOutputsMutedAsync(pid, muted, device(id), ENV).then((count) => count > 0),
    maxVolume: native.maxVolume,
    // A watcher follows the server it was started on, whatever PULSE_SERVER
    // says later.
    watchSource() {
      const server = serverNow();
      return {
        list: () => native.getOutputsAsync(server).then((outputs) => ({
          apps: appsFrom(outputs), devices: devicesFrom(outputs, 'output'),
        })),
        watch: (listener, persistent) => native.watch(listener, persistent, server),
      };
    },
  };
}

module.exports = { adapter: linuxAdapter, MAX_PID };
