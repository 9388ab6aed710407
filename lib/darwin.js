'use strict';
// The API's adapter for macOS. Over volume: bundle applications as Apps,
// their volumes through the Volume framework on its 0-100 scale. Over the
// engine (coreaudio, on Node-API) beside it: every device with its own level
// and mute, the defaults set, and from macOS 14 the processes that play or
// record, each with one output (input) per device it plays on (records
// from). Apps have no mute (`muted` is null).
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

// The bundle an executable is the main one of, where it is in one
// (/Applications/X.app/Contents/MacOS/X is /Applications/X.app): what
// Electron's app.getFileIcon() draws the app's icon from. Null otherwise.
function bundlePath(executable) {
  if (typeof executable !== 'string') return null;
  const at = executable.lastIndexOf('.app/');
  return at > 0 ? executable.slice(0, at + 4) : null;
}

// Core Audio documents no level for what an app records.
function noRecordingLevel() {
  return codedError('ERR_MIXER_TRIM_UNSUPPORTED', 'setting the level of an app that records is not supported on this platform');
}

// The calls over volume alone: list, set (which answers whether it found
// the process) and get.
function volumeCalls(native) {
  const apps = () => native.getProcesses().map((p) => ({
    pid: p.id,
    name: p.name || path.basename(p.path),
    file: p.path ? path.basename(p.path) : p.name,
    bundle: p.bundle,
    path: bundlePath(p.path),
  }));
  const withVolume = (app) => singleOutput(app.pid, app.name, native.getVolume(app.pid, app.bundle) / MAC_SCALE,
    { path: app.path, bundle: app.bundle });
  // The framework knows nothing of what records.
  const list = (kind) => (kind === 'input' ? [] : apps().map(withVolume));
  const set = (pid, volume, device, kind, stream) => {
    if (kind === 'input') throw noRecordingLevel();
    // Its apps' one output has no id: no stream that a caller names is it.
    const app = device === undefined && stream === undefined ? apps().find((a) => a.pid === pid) : undefined;
    // Nobody listed: the framework is not asked.
    if (!app) return false;
    native.setVolume(pid, toScale(volume), app.bundle);
    return true;
  };
  // getVolume reads one application only: the others are not asked for theirs.
  const get = (pid, kind) => {
    const app = kind === 'input' ? undefined : apps().find((a) => a.pid === pid);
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
  // The processes playing now (recording, with `kind` 'input'; either, with
  // 'all'), as Apps: a bundle app that volume lists gives its name, file
  // and bundle path; the framework, where it is, the volume of what plays.
  // What records has no level Core Audio documents: null.
  const stream = (device, volume) => ({ device, volume, muted: null, id: null, name: null });
  const appsOf = (found, kind = 'output') => {
    if (!found.supported) {
      if (!framework) throw noFramework();
      return framework.list(kind);
    }
    const listed = new Map((framework ? framework.apps() : []).map((a) => [a.pid, a]));
    const wanted = (p) => (kind === 'input' ? p.runningInput : kind === 'all' ? p.running || p.runningInput : p.running);
    return found.processes.filter(wanted).map((p) => {
      const app = listed.get(p.pid);
      const volume = framework && app && p.running ? native.getVolume(p.pid, app.bundle) / MAC_SCALE : null;
      const name = app ? app.file : p.bundle;
      const outputs = p.running ? (p.devices.length ? p.devices : [null]).map((device) => stream(device, volume)) : [];
      const inputs = p.runningInput ? ((p.inputs || []).length ? p.inputs : [null]).map((device) => stream(device, null)) : [];
      const described = kind === 'input' || outputs.length === 0 ? null : volume;
      return { pid: p.pid, name, title: app ? app.name : name, volume: described, muted: null, outputs, inputs,
        path: app ? app.path : null, icon: null, bundle: p.bundle };
    });
  };
  const list = (kind) => appsOf(engine.getProcesses(), kind);
  const listAsync = (kind) => bounded(engine.getProcessesAsync()).then((found) => appsOf(found, kind));
  const set = (...args) => {
    if (args[3] === 'input') throw noRecordingLevel();
    if (!framework) throw noFramework();
    return framework.set(...args);
  };
  return {
    list,
    listAsync,
    set,
    // kAudioHardwarePropertyDefaultOutputDevice and ...InputDevice, set.
    setDefault: (id, input) => engine.setDefault(id, input) > 0,
    setDefaultAsync: (id, input) => bounded(engine.setDefaultAsync(id, input)).then((n) => n > 0),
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
    // The listeners drive it (devices, defaults, their levels, mutes and
    // layout, the process list, each process's running state and devices);
    // a look every `interval` is the safety net for what Core Audio does not
    // announce (a process that records and starts to play).
    watchSource: ({ interval, kind = 'output' }) => ({
      list: () => Promise.all([listAsync(kind), bounded(engine.packDevicesAsync())])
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
