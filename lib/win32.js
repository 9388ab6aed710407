'use strict';
// The API's adapter for Windows. Over the engine (winaudio, on Node-API):
// every session on every active render endpoint as Apps with one output per
// session (and those of the capture endpoints as their inputs), the
// endpoints as devices, mute, and Promise forms that never wait
// on the script thread. Over mixerTrim alone (a host without the engine):
// the sessions of the default device, one output each with no device id and
// no mute. Written for every Node.js from 12.13 on.
const { firstOfEach, singleOutput, deviceArgument: device } = require('./apps');
const { appsOf, devicesOf: devicesFrom } = require('./answers');
const { codedError } = require('./errors');
const { meteredOf, polledSource } = require('./meters');

// Windows process ids are 32-bit.
const MAX_PID = 0xffffffff;
// The engine answers the Promise forms from its own thread; one that the
// audio service leaves unanswered rejects after this long, the engines' own
// call limit (kCallTimeout in lib/mixerTrim/common/limits.h).
const SERVICE_TIMEOUT = 5000;

// As the engine's own timeout reads: the API wraps it as any module error.
function timeoutError() {
  return codedError('ERR_MIXER_TRIM_TIMEOUT', 'Timeout', { raw: true });
}

// `promise`, or a timeout after SERVICE_TIMEOUT ms; the timer keeps nothing alive.
function bounded(promise) {
  let timer;
  const limit = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(timeoutError()), SERVICE_TIMEOUT);
    if (timer.unref) timer.unref();
  });
  return Promise.race([promise, limit]).then((value) => {
    clearTimeout(timer);
    return value;
  }, (error) => {
    clearTimeout(timer);
    throw error;
  });
}

// System Sounds (pid 0) is an app on Windows: appsFrom keeps pid 0.
const appsFrom = (packed, kind) => appsOf(packed, false, kind);

/** @param {import('./engines').WindowsEngine} engine */
function engineAdapter(engine) {
  // The sessions of the render endpoints, and for what records those of the
  // capture ones too.
  const recording = (kind) => kind === 'input' || kind === 'all';
  const pack = (kind) => (recording(kind) ? engine.packApps() : engine.packOutputs());
  const listAsync = (kind) => bounded(recording(kind) ? engine.packAppsAsync() : engine.packOutputsAsync());
  return {
    list: (kind) => appsFrom(pack(kind), kind),
    listAsync: (kind) => listAsync(kind).then((packed) => appsFrom(packed, kind)),
    // The endpoints alone: they list where the sessions cannot be (Wine).
    devices: (kind) => devicesFrom(engine.packDevices(), kind),
    devicesAsync: (kind) => bounded(engine.packDevicesAsync()).then((found) => devicesFrom(found, kind)),
    setDevice: (id, input, volume) => engine.setDeviceLevel(id, input, volume) > 0,
    setDeviceAsync: (id, input, volume) => bounded(engine.setDeviceLevelAsync(id, input, volume)).then((n) => n > 0),
    muteDevice: (id, input, muted) => engine.setDeviceMute(id, input, muted) > 0,
    muteDeviceAsync: (id, input, muted) => bounded(engine.setDeviceMuteAsync(id, input, muted)).then((n) => n > 0),
    set: (pid, volume, id, kind, stream) =>
      engine.setStreamsVolume(pid, volume, device(id), kind === 'input', device(stream)) > 0,
    setAsync: (pid, volume, id, kind, stream) =>
      bounded(engine.setStreamsVolumeAsync(pid, volume, device(id), kind === 'input', device(stream))).then((n) => n > 0),
    mute: (pid, muted, id, kind, stream) =>
      engine.setStreamsMuted(pid, muted, device(id), kind === 'input', device(stream)) > 0,
    muteAsync: (pid, muted, id, kind, stream) =>
      bounded(engine.setStreamsMutedAsync(pid, muted, device(id), kind === 'input', device(stream))).then((n) => n > 0),
    maxVolume: 1,
    // The meters are read on the engine's thread, one reading at a time.
    peakSource: (settings) => polledSource(() => bounded(engine.getPeaksAsync(meteredOf(settings))), settings.interval),
    // The service's own notifications drive the watcher. Where the system
    // has none (Wine), it looks every `interval` ms instead.
    watchSource: ({ interval, kind = 'output' }) => ({
      // Where the sessions cannot be listed (Wine), the devices still can be:
      // the watcher tells them and the failure.
      list: () => listAsync(kind).then((outputs) => ({ apps: appsFrom(outputs, kind), devices: devicesFrom(outputs, 'output') }),
        (error) => bounded(engine.packDevicesAsync()).then((outputs) => ({ devices: devicesFrom(outputs, 'output'), error }),
          () => { throw error; })),
      watch(listener, persistent) {
        let timer;
        const native = engine.watch((error) => {
          if (!error || error.code !== 'ERR_MIXER_TRIM_UNSUPPORTED') return listener(error);
          if (timer) return undefined;
          timer = setInterval(() => listener(null), interval);
          if (!persistent) timer.unref();
          return listener(null);
        }, persistent);
        return {
          close() {
            native.close();
            clearInterval(timer);
          },
          ref() {
            native.ref();
            if (timer) timer.ref();
          },
          unref() {
            native.unref();
            if (timer) timer.unref();
          },
        };
      },
    }),
  };
}

// Its calls: list and set (which answers whether it found the process).
function windowsAdapter(native, engine) {
  if (engine) return engineAdapter(engine);
  // It knows the default device's sessions only, none that record.
  const list = (kind) => (kind === 'input' ? []
    : firstOfEach(native.getProcesses(), (s) => s.id).map((s) => singleOutput(s.id, s.name, s.value)));
  const set = (pid, volume, device, kind, stream) => {
    // Its one device has no id: no device that a caller names is it; nor has a session.
    if (device !== undefined || kind === 'input' || stream !== undefined || !list().some((app) => app.pid === pid)) {
      return false;
    }
    native.setVolume(pid, volume);
    return true;
  };
  // Its calls are local and short, and it loads on the main thread only: the
  // Promise forms run them there.
  return { list, set, maxVolume: 1 };
}

module.exports = { adapter: windowsAdapter, MAX_PID };
