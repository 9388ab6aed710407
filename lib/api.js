'use strict';
// The API that applications use, the same on every platform, assembled over
// the raw module of this one: the argument checks (checks.js), the platform's
// adapter (win32.js, darwin.js, linux.js), the watcher (watcher.js) and the
// Electron helper (electron.js). Written for every Node.js from 12.13 on.
const {
  argumentError, checkPid, checkVolume, checkMuted, checkOptions, checkDeviceId, OPTION_CHECKS, guarded, rejecting,
  describe,
} = require('./checks');
const { AppWatcher } = require('./watcher');
const { PeakWatcher } = require('./peaks');
const { LevelHold, EngineHold, SAME_LEVEL } = require('./holds');
const { INTERNAL } = require('./answers');
const { audioServicePid } = require('./electron');

// Each raw module's adapter.
const ADAPTERS = { mixerTrim: require('./win32'), volume: require('./darwin'), pulse: require('./linux') };
const MAX_PID = {};
for (const name of Object.keys(ADAPTERS)) MAX_PID[name] = ADAPTERS[name].MAX_PID;

const DEFAULT_INTERVAL = 1000;
// Thirty readings a second, as a meter is drawn; from 16 ms (a frame at
// 60 Hz) to a second.
const PEAK_INTERVAL = 33;
const PEAK_INTERVALS = [16, 1000];

const {
  device: checkDevice, persistent: checkPersistent, interval: checkInterval, kind: checkKind, listKind: checkListKind,
} = OPTION_CHECKS;

function checkPeakInterval(interval) {
  if (typeof interval !== 'number') throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', `"options.interval" must be a number, not ${describe(interval)}`);
  if (!(interval >= PEAK_INTERVALS[0] && interval <= PEAK_INTERVALS[1])) {
    throw argumentError(RangeError, 'ERR_OUT_OF_RANGE',
      `"options.interval" must be from ${PEAK_INTERVALS[0]} to ${PEAK_INTERVALS[1]} ms, not ${interval}`);
  }
}

function checkFlag(name) {
  return (flag) => {
    if (typeof flag !== 'boolean') {
      throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', `"options.${name}" must be a boolean, not ${describe(flag)}`);
    }
  };
}

// A stream's id, as an App's outputs and inputs give it.
function checkStream(stream) {
  if (typeof stream !== 'string') {
    throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', `"options.stream" must be a string, not ${describe(stream)}`);
  }
}

function checkMutedOption(muted) {
  if (typeof muted !== 'boolean') {
    throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', `"options.muted" must be a boolean, not ${describe(muted)}`);
  }
}

function checkPids(pids, max) {
  if (!Array.isArray(pids)) {
    throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', `"options.pids" must be an array, not ${describe(pids)}`);
  }
  for (const pid of pids) checkPid(pid, max);
}

function unsupported(what) {
  return argumentError(Error, 'ERR_MIXER_TRIM_UNSUPPORTED', `${what} is not supported on this platform`);
}

function noDevice(kind, id) {
  return argumentError(Error, 'ERR_MIXER_TRIM_NO_DEVICE', `no ${kind} device has the id ${JSON.stringify(id)}`);
}

// An adapter gives list and set (which answers whether it found the
// process), and where the platform has them, get, devices (of a kind), mute,
// a device's own level and mute (setDevice, muteDevice: whether it found the
// device), Promise forms and a watch source (a listing of apps and devices
// and the system's announcements, from one server); what it leaves out is
// made here from the others.
function createApi(name, native, engine) {
  const adapter = ADAPTERS[name].adapter(native, engine);
  const max = MAX_PID[name];
  const maxVolume = adapter.maxVolume;
  const volumeOf = (apps, pid) => {
    const app = apps.find((a) => a.pid === pid);
    return app ? app.volume : null;
  };
  const list = (kind) => adapter.list(kind);
  const listAsync = adapter.listAsync || (async (kind) => adapter.list(kind));
  const get = adapter.get || ((pid, kind) => volumeOf(list(kind), pid));
  const devices = adapter.devices || (() => []);
  const devicesAsync = adapter.devicesAsync || (async (kind) => devices(kind));
  const mute = adapter.mute || (() => {
    throw unsupported('muting');
  });
  const muteAsync = adapter.muteAsync || (async (...args) => mute(...args));
  const setDevice = adapter.setDevice || (() => {
    throw unsupported('setting a device\'s own level');
  });
  const setDeviceAsync = adapter.setDeviceAsync || (async (...args) => setDevice(...args));
  const muteDevice = adapter.muteDevice || (() => {
    throw unsupported('muting a device');
  });
  const muteDeviceAsync = adapter.muteDeviceAsync || (async (...args) => muteDevice(...args));
  // Where the system documents no way to do it, it is not done some other way.
  const undocumented = (what) => () => {
    throw argumentError(Error, 'ERR_MIXER_TRIM_UNSUPPORTED',
      `${what} is not supported on this platform: the system documents no way to do it`);
  };
  const move = adapter.move || undocumented('moving an app to another device');
  const moveAsync = adapter.moveAsync || (async (...args) => move(...args));
  const setDefault = adapter.setDefault || undocumented('setting the default device');
  const setDefaultAsync = adapter.setDefaultAsync || (async (...args) => setDefault(...args));
  const kindOf = (options, fn) => checkOptions(options, { kind: checkKind }, fn).kind || 'output';
  // An app's set: on a named device (an empty id names none, and a device
  // that does not exist is an error, where `false` means the app has no
  // stream there), of a kind, and on one stream alone.
  const appOptions = (options, fn) => {
    const { device, kind = 'output', stream } = checkOptions(options,
      { device: checkDevice, kind: checkKind, stream: checkStream }, fn);
    return [device, kind, stream];
  };
  const onDevice = (set) => (pid, value, id, kind, stream) => {
    if (id === '') throw noDevice(kind, id);
    const found = set(pid, value, id, kind, stream);
    if (!found && id !== undefined && !devices(kind).some((d) => d.id === id)) throw noDevice(kind, id);
    return found;
  };
  const onDeviceAsync = (set) => async (pid, value, id, kind, stream) => {
    if (id === '') throw noDevice(kind, id);
    const found = await set(pid, value, id, kind, stream);
    if (!found && id !== undefined && !(await devicesAsync(kind)).some((d) => d.id === id)) {
      throw noDevice(kind, id);
    }
    return found;
  };
  // A move answers whether the app had such a stream, or says that there is
  // no such device.
  const toDevice = (call) => (pid, id, kind) => {
    if (id === '') throw noDevice(kind, id);
    const found = call(pid, id, kind === 'input');
    if (!found && !devices(kind).some((d) => d.id === id)) throw noDevice(kind, id);
    return found;
  };
  const toDeviceAsync = (call) => async (pid, id, kind) => {
    if (id === '') throw noDevice(kind, id);
    const found = await call(pid, id, kind === 'input');
    if (!found && !(await devicesAsync(kind)).some((d) => d.id === id)) throw noDevice(kind, id);
    return found;
  };
  // A device's own set answers true, or says that there is no such device.
  const ofDevice = (set) => (id, value, kind) => {
    if (id === '' || !set(id, kind === 'input', value)) throw noDevice(kind, id);
    return true;
  };
  const ofDeviceAsync = (set) => async (id, value, kind) => {
    if (id === '' || !(await set(id, kind === 'input', value))) throw noDevice(kind, id);
    return true;
  };
  const listKindOf = (options, fn) => checkOptions(options, { kind: checkListKind }, fn).kind || 'output';
  // Each function of the API: its argument check, then its sync and its
  // Promise form, each given the checked arguments.
  const functions = {
    listApps: [(options) => [listKindOf(options, 'listApps')], list, listAsync],
    listDevices: [(options) => [listKindOf(options, 'listDevices')], devices, devicesAsync],
    getAppVolume: [(pid, options) => {
      checkPid(pid, max);
      return [pid, kindOf(options, 'getAppVolume')];
    }, get, adapter.listAsync ? (pid, kind) => listAsync(kind).then((apps) => volumeOf(apps, pid))
      : async (pid, kind) => get(pid, kind)],
    setAppVolume: [(pid, volume, options) => {
      checkPid(pid, max);
      checkVolume(volume, maxVolume);
      return [pid, volume, ...appOptions(options, 'setAppVolume')];
    }, onDevice(adapter.set), onDeviceAsync(adapter.setAsync || (async (...args) => adapter.set(...args)))],
    setAppMuted: [(pid, muted, options) => {
      checkPid(pid, max);
      checkMuted(muted);
      return [pid, muted, ...appOptions(options, 'setAppMuted')];
    }, onDevice(mute), onDeviceAsync(muteAsync)],
    setDeviceVolume: [(id, volume, options) => {
      checkDeviceId(id);
      checkVolume(volume, maxVolume);
      return [id, volume, kindOf(options, 'setDeviceVolume')];
    }, ofDevice(setDevice), ofDeviceAsync(setDeviceAsync)],
    setDeviceMuted: [(id, muted, options) => {
      checkDeviceId(id);
      checkMuted(muted);
      return [id, muted, kindOf(options, 'setDeviceMuted')];
    }, ofDevice(muteDevice), ofDeviceAsync(muteDeviceAsync)],
    moveApp: [(pid, id, options) => {
      checkPid(pid, max);
      checkDeviceId(id);
      return [pid, id, kindOf(options, 'moveApp')];
    }, toDevice(move), toDeviceAsync(moveAsync)],
    setDefaultDevice: [(id, options) => {
      checkDeviceId(id);
      return [id, undefined, kindOf(options, 'setDefaultDevice')];
    }, ofDevice((id, input) => setDefault(id, input)), ofDeviceAsync((id, input) => setDefaultAsync(id, input))],
  };
  const api = {};
  for (const [key, [check, sync]] of Object.entries(functions)) {
    api[`${key}Sync`] = guarded((...args) => sync(...check(...args)));
  }
  for (const [key, [check, , async]] of Object.entries(functions)) {
    api[key] = rejecting((...args) => async(...check(...args)));
  }
  // A watch that the system refuses to start is a system failure, as a call's.
  api.watchApps = guarded((options) => {
    checkOptions(options, { persistent: checkPersistent, interval: checkInterval, kind: checkListKind }, 'watchApps');
    const settings = Object.assign({ persistent: true, interval: DEFAULT_INTERVAL, kind: 'output' }, options);
    const source = adapter.watchSource ? adapter.watchSource(settings)
      : { list: () => Promise.all([listAsync(settings.kind), devicesAsync()]).then(([apps, found]) => ({ apps, devices: found })) };
    return new AppWatcher(source, settings);
  });
  // Held levels: one hold per target, a second closing the first.
  const holds = new Map();
  // `engine`, where the adapter has one, is a hold its engine keeps itself.
  const hold = (key, target, held, persistent, engine, ofDevice = false) => {
    if (!engine && !adapter.watchSource) throw unsupported('holding a level');
    const previous = holds.get(key);
    if (previous) previous.close();
    const onClose = (closed) => {
      if (holds.get(key) === closed) holds.delete(key);
    };
    const settings = { persistent, interval: DEFAULT_INTERVAL };
    const source = engine ? null
      : ((ofDevice && adapter.deviceHoldSource) || adapter.holdSource || adapter.watchSource)(settings);
    const made = engine ? new EngineHold(engine, held, persistent, onClose)
      : new LevelHold(target, held, source, persistent, onClose);
    holds.set(key, made);
    return made;
  };
  const setAsync = adapter.setAsync || (async (...args) => adapter.set(...args));
  api.holdDeviceVolume = guarded((id, volume, options) => {
    checkDeviceId(id);
    checkVolume(volume, maxVolume);
    const { kind = 'output', muted, persistent = true } = checkOptions(options,
      { kind: checkKind, muted: checkMutedOption, persistent: checkPersistent }, 'holdDeviceVolume');
    const input = kind === 'input';
    return hold(`device ${kind} ${id}`, {
      read: () => devicesAsync(kind).then((found) => {
        const device = found.find((d) => d.id === id);
        return device && device.volume !== null ? { volume: device.volume, muted: device.muted } : null;
      }),
      // A device that is not there is waited for.
      write: (held) => setDeviceAsync(id, input, held.volume).then((found) =>
        (found && held.muted !== undefined ? muteDeviceAsync(id, input, held.muted) : found)),
    }, { volume, muted }, persistent, adapter.holdDevice && adapter.holdDevice({ id, input, volume, muted }), true);
  });
  api.holdAppVolume = guarded((pid, volume, options) => {
    checkPid(pid, max);
    checkVolume(volume, maxVolume);
    const { device, muted, persistent = true } = checkOptions(options,
      { device: checkDevice, muted: checkMutedOption, persistent: checkPersistent }, 'holdAppVolume');
    if (adapter.cannotSetApps) throw adapter.cannotSetApps();
    return hold(`app ${pid} ${device === undefined ? '' : device}`, {
      // What moved: the first of its outputs (there) whose level or mute is
      // not the held one; an app with none there is waited for.
      read: () => listAsync('output').then((apps) => {
        const app = apps.find((a) => a.pid === pid);
        const outputs = app ? app.outputs.filter((o) => device === undefined || o.device === device) : [];
        if (outputs.length === 0 || outputs[0].volume === null) return null;
        const moved = outputs.find((o) => Math.abs(o.volume - volume) > SAME_LEVEL || (muted !== undefined && o.muted !== muted));
        const { volume: level, muted: silent } = moved || outputs[0];
        return { volume: level, muted: silent };
      }),
      write: (held) => setAsync(pid, held.volume, device).then((found) =>
        (found && held.muted !== undefined ? muteAsync(pid, held.muted, device) : found)),
    }, { volume, muted }, persistent);
  });
  api.watchPeaks = guarded((options) => {
    checkOptions(options, {
      interval: checkPeakInterval, apps: checkFlag('apps'), devices: checkFlag('devices'), pids: (pids) => checkPids(pids, max),
      kind: checkListKind, persistent: checkPersistent,
    }, 'watchPeaks');
    const settings = Object.assign({ interval: PEAK_INTERVAL, apps: true, devices: true, kind: 'output', persistent: true },
      options);
    if (!settings.apps && !settings.devices) {
      throw argumentError(TypeError, 'ERR_INVALID_ARG_VALUE', 'watchPeaks needs "options.apps" or "options.devices"');
    }
    if (!adapter.peakSource) throw unsupported('metering peaks');
    return new PeakWatcher(adapter.peakSource(settings), settings);
  });
  api.maxVolume = maxVolume;
  return api;
}

// What require('mixer-trim') gives: the raw module's own functions, unchanged
// (less the packed forms that only the adapters use),
// `platform`, the raw module's name, then the API, over `engine` where the
// platform has one (Windows).
function packageExports(name, native, engine) {
  const raw = Object.assign({}, native);
  for (const key of INTERNAL) delete raw[key];
  return Object.assign(raw, { platform: name }, createApi(name, native, engine), { audioServicePid });
}

module.exports = { createApi, packageExports, audioServicePid, AppWatcher, MAX_PID };
