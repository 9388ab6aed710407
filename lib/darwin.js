'use strict';
// The API's adapter for macOS, over volume: bundle applications as Apps,
// their volumes through the Volume framework on its 0-100 scale. The
// framework knows no devices and no mute: each app has one output, with no
// device, and `muted` is null. Written for every Node.js from 12.13 on.
const path = require('path');
const { singleOutput } = require('./apps');

// macOS process ids are a C int.
const MAX_PID = 0x7fffffff;
// The Volume framework's scale.
const MAC_SCALE = 100;

// The framework's whole number for a level, rounded half up as the decimal
// reads (0.305 is 31, although 0.305 * 100 is 30.499999999999996).
function toScale(volume) {
  return Math.round(Number((volume * MAC_SCALE).toPrecision(12)));
}

// Its calls: list, set (which answers whether it found the process) and get.
function macAdapter(native) {
  const apps = () => native.getProcesses().map((p) => ({
    pid: p.id,
    name: p.name || path.basename(p.path),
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
  return { list, set, get, maxVolume: 1 };
}

module.exports = { adapter: macAdapter, MAX_PID, toScale };
