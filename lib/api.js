'use strict';
// The API that applications use, the same on every platform, assembled over
// the raw module of this one: the argument checks (checks.js), the platform's
// adapter (win32.js, darwin.js, linux.js), the watcher (watcher.js) and the
// Electron helper (electron.js). Written for every Node.js from 12.13 on.
const { checkPid, checkVolume, checkInterval, guarded, rejecting } = require('./checks');
const { AppWatcher } = require('./watcher');
const { audioServicePid } = require('./electron');

// Each raw module's adapter.
const ADAPTERS = { mixerTrim: require('./win32'), volume: require('./darwin'), pulse: require('./linux') };
const MAX_PID = {};
for (const name of Object.keys(ADAPTERS)) MAX_PID[name] = ADAPTERS[name].MAX_PID;

const DEFAULT_INTERVAL = 1000;

// An adapter gives list and set (which answers whether it found the
// process), and where the platform has them, get, Promise forms and a watch
// source (a listing and the system's announcements, from one server);
// what it leaves out is made here from the others.
function createApi(name, native) {
  const platform = ADAPTERS[name].platform(native);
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
    checkInterval(settings.interval);
    return new AppWatcher(platform.watchSource ? platform.watchSource() : { list: listAsync }, settings);
  });
  return api;
}

// What require('mixer-trim') gives: the raw module's own functions, unchanged,
// `platform`, the raw module's name, then the API.
function packageExports(name, native) {
  return Object.assign({}, native, { platform: name }, createApi(name, native), { audioServicePid });
}

module.exports = { createApi, packageExports, audioServicePid, AppWatcher, MAX_PID };
