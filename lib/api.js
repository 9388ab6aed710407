'use strict';
// The API that applications use, the same on every platform, over the raw
// module of this one: arguments checked before anything is read or changed,
// volumes from 0.0 to 1.0, an answer for a process that plays nothing, coded
// errors, and on Linux calls that never wait on the script thread.
// Written for every Node.js from 12.13 on.
const { EventEmitter } = require('events');
const path = require('path');

const MAX_PID = { mixerTrim: 0xffffffff, pulse: 0xffffffff, volume: 0x7fffffff };
// The Volume framework's scale.
const MAC_SCALE = 100;
const DEFAULT_INTERVAL = 1000;

function describe(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  if (typeof value === 'string') return `the string ${JSON.stringify(value)}`;
  if (typeof value === 'object' || typeof value === 'function') return `a ${typeof value}`;
  return `${typeof value} ${String(value)}`;
}

function argumentError(Kind, code, message) {
  const error = new Kind(`mixer-trim: ${message}`);
  error.code = code;
  return error;
}

function checkPid(pid, max) {
  if (typeof pid !== 'number') {
    throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', `"pid" must be a number, not ${describe(pid)}`);
  }
  if (!Number.isInteger(pid) || pid < 0 || pid > max) {
    throw argumentError(RangeError, 'ERR_OUT_OF_RANGE', `"pid" must be a whole number from 0 to ${max}, not ${pid}`);
  }
}

function checkVolume(volume) {
  if (typeof volume !== 'number') {
    throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', `"volume" must be a number, not ${describe(volume)}`);
  }
  if (!(volume >= 0 && volume <= 1)) {
    throw argumentError(RangeError, 'ERR_OUT_OF_RANGE', `"volume" must be a number from 0 to 1, not ${volume}`);
  }
}

const CODES = ['ERR_MIXER_TRIM_NO_SERVER', 'ERR_MIXER_TRIM_TIMEOUT', 'ERR_MIXER_TRIM_SYSTEM'];

// A failure of the system: the module's text behind "mixer-trim: ", its code
// (a Linux server failure carries its own), and the module's error as cause.
function systemError(error) {
  const text = String(error && error.message !== undefined ? error.message : error).trim();
  const wrapped = new Error(`mixer-trim: ${text}`);
  wrapped.code = error && CODES.indexOf(error.code) >= 0 ? error.code : 'ERR_MIXER_TRIM_SYSTEM';
  wrapped.cause = error;
  return wrapped;
}

// The error a caller sees: an argument error of ours as it is, anything else
// as a system failure.
function outward(error) {
  const ours = error instanceof Error && String(error.message).indexOf('mixer-trim: ') === 0 &&
    (error instanceof TypeError || error instanceof RangeError || CODES.indexOf(error.code) >= 0);
  return ours ? error : systemError(error);
}

function guarded(fn) {
  return function () {
    try {
      return fn.apply(this, arguments);
    } catch (error) {
      throw outward(error);
    }
  };
}

// The same, as a Promise that rejects instead of throwing.
function rejecting(fn) {
  return function () {
    try {
      return Promise.resolve(fn.apply(this, arguments)).catch((error) => {
        throw outward(error);
      });
    } catch (error) {
      return Promise.reject(outward(error));
    }
  };
}

// The first entry of each process, in the module's order.
function firstOfEach(entries, pidOf) {
  const seen = new Set();
  return entries.filter((entry) => {
    const pid = pidOf(entry);
    if (seen.has(pid)) return false;
    seen.add(pid);
    return true;
  });
}

// Each platform as its calls: list, set (which answers whether it found the
// process), and where the platform has them, get, Promise forms and watch.
// What a platform leaves out, createApi makes from the others.
function windowsPlatform(native) {
  const list = () => firstOfEach(native.getProcesses(), (s) => s.id)
    .map((s) => ({ pid: s.id, name: s.name, volume: s.value }));
  const set = (pid, volume) => {
    if (!list().some((app) => app.pid === pid)) return false;
    native.setVolume(pid, volume);
    return true;
  };
  // Its calls are local and short, and it loads on the main thread only: the
  // Promise forms run them there.
  return { list, set };
}

function macPlatform(native) {
  const apps = () => native.getProcesses().map((p) => ({
    pid: p.id,
    name: p.name || path.basename(p.path),
    bundle: p.bundle,
  }));
  const withVolume = (app) => ({
    pid: app.pid,
    name: app.name,
    volume: native.getVolume(app.pid, app.bundle) / MAC_SCALE,
    bundle: app.bundle,
  });
  const list = () => apps().map(withVolume);
  const set = (pid, volume) => {
    const app = apps().find((a) => a.pid === pid);
    // Nobody listed: the framework is not asked.
    if (!app) return false;
    native.setVolume(pid, Math.round(volume * MAC_SCALE), app.bundle);
    return true;
  };
  // getVolume reads one application only: the others are not asked for theirs.
  const get = (pid) => {
    const app = apps().find((a) => a.pid === pid);
    return app ? withVolume(app).volume : null;
  };
  return { list, set, get };
}

function linuxPlatform(native) {
  // Streams of the server's own (id 0) are nobody's application.
  const toApps = (streams) => firstOfEach(streams.filter((s) => s.id !== 0), (s) => s.id)
    .map((s) => ({ pid: s.id, name: s.name, volume: s.value }));
  return {
    list: () => toApps(native.getProcesses()),
    set: (pid, volume) => native.setVolumeSync(pid, volume) > 0,
    listAsync: () => native.getProcessesAsync().then(toApps),
    setAsync: (pid, volume) => native.setVolumeAsync(pid, volume).then((count) => count > 0),
    watch: (listener, persistent) => native.watch(listener, persistent),
  };
}

const PLATFORMS = { mixerTrim: windowsPlatform, volume: macPlatform, pulse: linuxPlatform };

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Emits 'change' with every App once at the start and whenever the list or a
// volume changed, 'error' with a coded error (and keeps watching), 'close'
// once closed. On Linux the server's own announcements drive it; elsewhere it
// looks every `interval` ms.
class AppWatcher extends EventEmitter {
  // `source` lists the apps as a Promise and, where the platform has one,
  // watches the system's own announcements.
  constructor(source, options) {
    super();
    const persistent = options.persistent === undefined ? true : Boolean(options.persistent);
    this._source = source;
    this._last = undefined;
    this._running = false;
    this._again = false;
    this._closed = false;
    if (source.watch) {
      this._native = source.watch((error) => {
        if (error) this._fail(error);
        else this._refresh();
      }, persistent);
    } else {
      this._timer = setInterval(() => this._refresh(), options.interval);
      if (!persistent) this._timer.unref();
    }
    this._refresh();
  }

  _fail(error) {
    // An app that listens for no error is not stopped by one.
    if (!this._closed && this.listenerCount('error') > 0) this.emit('error', outward(error));
  }

  // One listing at a time; a change during one is looked at after it.
  _refresh() {
    if (this._closed) return;
    if (this._running) {
      this._again = true;
      return;
    }
    this._running = true;
    this._source.list().then((apps) => {
      if (this._closed || same(apps, this._last)) return;
      this._last = apps;
      this.emit('change', apps);
    }, (error) => this._fail(error)).then(() => {
      this._running = false;
      if (this._again) {
        this._again = false;
        this._refresh();
      }
    });
  }

  close() {
    if (this._closed) return;
    this._closed = true;
    if (this._native) this._native.close();
    if (this._timer) clearInterval(this._timer);
    process.nextTick(() => this.emit('close'));
  }

  ref() {
    if (this._native) this._native.ref();
    if (this._timer) this._timer.ref();
    return this;
  }

  unref() {
    if (this._native) this._native.unref();
    if (this._timer) this._timer.unref();
    return this;
  }
}

// The pid of the process that plays an Electron app's sound: Chromium's
// audio service utility process, from app.getAppMetrics(). null when the
// metrics show none (the service may then run inside the main process).
function audioServicePid(metrics) {
  if (!Array.isArray(metrics)) {
    throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', `"metrics" must be an array, not ${describe(metrics)}`);
  }
  const audio = metrics.find((m) => m && m.type === 'Utility' &&
    (m.serviceName === 'audio.mojom.AudioService' || m.name === 'Audio Service'));
  return audio && typeof audio.pid === 'number' ? audio.pid : null;
}

function createApi(name, native) {
  const platform = PLATFORMS[name](native);
  const max = MAX_PID[name];
  const volumeOf = (apps, pid) => {
    const app = apps.find((a) => a.pid === pid);
    return app ? app.volume : null;
  };
  const get = platform.get || ((pid) => volumeOf(platform.list(), pid));
  const listAsync = platform.listAsync || (async () => platform.list());
  // Each function of the API: its argument check, then its sync and its
  // Promise form.
  const functions = {
    listApps: [() => {}, platform.list, listAsync],
    getAppVolume: [(pid) => checkPid(pid, max), get,
      platform.listAsync ? (pid) => listAsync().then((apps) => volumeOf(apps, pid)) : async (pid) => get(pid)],
    setAppVolume: [(pid, volume) => {
      checkPid(pid, max);
      checkVolume(volume);
    }, platform.set, platform.setAsync || (async (pid, volume) => platform.set(pid, volume))],
  };
  const api = {};
  for (const [key, [check, sync]] of Object.entries(functions)) {
    api[`${key}Sync`] = guarded((...args) => {
      check(...args);
      return sync(...args);
    });
  }
  for (const [key, [check, , async]] of Object.entries(functions)) {
    api[key] = rejecting((...args) => {
      check(...args);
      return async(...args);
    });
  }
  // A watch that the system refuses to start is a system failure, as a call's.
  api.watchApps = guarded((options) => {
    const settings = Object.assign({ persistent: true, interval: DEFAULT_INTERVAL }, options);
    if (typeof settings.interval !== 'number' || !(settings.interval > 0 && settings.interval < 2 ** 31)) {
      throw argumentError(RangeError, 'ERR_OUT_OF_RANGE',
        `"interval" must be a number of milliseconds above 0, not ${describe(settings.interval)}`);
    }
    return new AppWatcher({ list: listAsync, watch: platform.watch }, settings);
  });
  return api;
}

// What require('mixer-trim') gives: the raw module's own functions, unchanged,
// `platform`, the raw module's name, then the API.
function packageExports(name, native) {
  return Object.assign({}, native, { platform: name }, createApi(name, native), { audioServicePid });
}

module.exports = { createApi, packageExports, audioServicePid, AppWatcher, MAX_PID };
