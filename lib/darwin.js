'use strict';
// The API's adapter for macOS. Over volume: bundle applications as Apps,
// their volumes through the Volume framework on its 0-100 scale. Over the
// engine (coreaudio, on Node-API) beside it: every device with its own level
// and mute, and from macOS 14 the processes that are playing, each with one
// output per device it plays on. Apps have no mute (`muted` is null).
// Written for every Node.js from 12.13 on.
const path = require('path');
const { singleOutput } = require('./apps');
const { devicesOf: devicesFromOutputs } = require('./answers');
const { codedError } = require('./errors');

// macOS process ids are a C int.
const MAX_PID = 0x7fffffff;
// The Volume framework's scale.
const MAC_SCALE = 100;

// The framework's whole number for a level, rounded half up as the decimal
// reads (0.305 is 31, although 0.305 * 100 is 30.499999999999996).
function toScale(volume) {
  return Math.round(Number((volume * MAC_SCALE).toPrecision(12)));
}

// The calls over volume alone: list, set (which answers whether it found
// the process) and get.
function volumeCalls(native) {
  const apps = () => native.getProcesses().map((p) => ({
    pid: p.id,
    name: p.name || path.basename(p.path),
    file: p.path ? path.basename(p.path) : p.name,
    bundle: p.bundle,
  }));
  const withVolume = (app) =>
    singleOutput(app.pid, app.name, native.getVolume(app.pid, app.bundle) / MAC_SCALE, { bundle: app.bundle });
  const list = () => apps().map(withVolume);
  const set = (pid, volume, device) => {
    const app = device === undefined ? apps().find((a) => a.pid === pid) : undefined;
    // Nobody listed: the framework is not asked.
    if (!app) return false;
    native.setVolume(pid, toScale(volume), app.bundle);
    return true;
  };
  // getVolume reads one application only: the others are not asked for theirs.
  const get = (pid) => {
    const app = apps().find((a) => a.pid === pid);
    return app ? withVolume(app).volume : null;
  };
  return { apps, list, set, get };
}

// The engine's call of at most SERVICE_TIMEOUT ms, as on Windows.
const SERVICE_TIMEOUT = 5000;
function bounded(promise) {
  let timer;
  const limit = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(codedError('ERR_MIXER_TRIM_TIMEOUT', 'Timeout', { raw: true })), SERVICE_TIMEOUT);
    if (timer.unref) timer.unref();
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Its calls: without the engine, volume's alone; with it, the devices, their
// levels and mutes, and from macOS 14 the processes that are playing.
/** @param {*} native @param {*} [engine] */
function macAdapter(native, engine) {
  const framework = native.missing ? null : volumeCalls(native);
  const noFramework = () => codedError('ERR_MIXER_TRIM_UNSUPPORTED', 'setting an app\'s volume needs the Volume ' +
    'framework (/Library/Frameworks/Volume.framework), which is not installed here');
  if (!engine) return Object.assign({ maxVolume: 1 }, framework);
  // The processes playing now, as Apps: a bundle app that volume lists
  // gives its name and file; the framework, where it is, the volume.
  const appsOf = (found) => {
    if (!found.supported) {
      if (!framework) throw noFramework();
      return framework.list();
    }
    const listed = new Map((framework ? framework.apps() : []).map((a) => [a.pid, a]));
    return found.processes.filter((p) => p.running).map((p) => {
      const app = listed.get(p.pid);
      const volume = framework && app ? native.getVolume(p.pid, app.bundle) / MAC_SCALE : null;
      const name = app ? app.file : p.bundle;
      const outputs = (p.devices.length ? p.devices : [null]).map((device) => ({ device, volume, muted: null }));
      return { pid: p.pid, name, title: app ? app.name : name, volume, muted: null, outputs, bundle: p.bundle };
    });
  };
  const list = () => appsOf(engine.getProcesses());
  const listAsync = () => bounded(engine.getProcessesAsync()).then(appsOf);
  const set = (...args) => {
    if (!framework) throw noFramework();
    return framework.set(...args);
  };
  const get = (pid) => {
    const app = list().find((a) => a.pid === pid);
    return app ? app.volume : null;
  };
  return {
    list,
    listAsync,
    get,
    set,
    devices: (kind) => devicesFromOutputs(engine.packDevices(), kind),
    devicesAsync: (kind) => bounded(engine.packDevicesAsync()).then((found) => devicesFromOutputs(found, kind)),
    setDevice: (id, input, volume) => engine.setDeviceLevel(id, input, volume) > 0,
    setDeviceAsync: (id, input, volume) => bounded(engine.setDeviceLevelAsync(id, input, volume)).then((n) => n > 0),
    muteDevice: (id, input, muted) => engine.setDeviceMute(id, input, muted) > 0,
    muteDeviceAsync: (id, input, muted) => bounded(engine.setDeviceMuteAsync(id, input, muted)).then((n) => n > 0),
    maxVolume: 1,
    // Without the framework an app's level cannot be set, so neither held.
    cannotSetApps: framework ? null : noFramework,
    // A device's hold hears the device listeners alone, with no look on a timer.
    deviceHoldSource: () => ({ watch: (listener, persistent) => engine.watch(listener, persistent) }),
    // The listeners drive it (devices, defaults, their levels and mutes, the
    // process list); whether a process plays is looked at every `interval`,
    // since Core Audio sends nothing when it changes.
    watchSource: ({ interval }) => ({
      list: () => Promise.all([listAsync(), bounded(engine.packDevicesAsync())])
        .then(([apps, found]) => ({ apps, devices: devicesFromOutputs(found, 'output') })),
      watch(listener, persistent) {
        const native = engine.watch(listener, persistent);
        const timer = setInterval(() => listener(null), interval);
        if (!persistent) timer.unref();
        return {
          close() {
            native.close();
            clearInterval(timer);
          },
          ref() {
            native.ref();
            timer.ref();
          },
          unref() {
            native.unref();
            timer.unref();
          },
        };
      },
    }),
  };
}

module.exports = { adapter: macAdapter, MAX_PID, toScale };
