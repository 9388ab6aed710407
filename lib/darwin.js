'use strict';
// The API's adapter for macOS, over volume: bundle applications as Apps,
// their volumes through the Volume framework on its 0-100 scale.
// Written for every Node.js from 12.13 on.
const path = require('path');

// macOS process ids are a C int.
const MAX_PID = 0x7fffffff;
// The Volume framework's scale.
const MAC_SCALE = 100;

// Its calls: list, set (which answers whether it found the process) and get.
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

module.exports = { platform: macPlatform, MAX_PID };
